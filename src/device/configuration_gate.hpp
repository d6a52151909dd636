// Keeps reads off the chip while a mode switch or a configuration bracket is
// under way: the chip ignores transfers for up to 19 ms after a switch into
// Config, and its outputs hold no data while it is there. A read on another
// thread waits for the switch or bracket to end; a worker skips its period.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarsio {

class ConfigurationGate {
public:
    // Closed by the calling thread, which may still read through it: new
    // reads of other threads wait, and close returns once the reads already
    // under way have ended. Not nested; the outermost bracket closes it.
    void close();
    void open();

private:
    friend class ReadPass;
    bool passable() const;  // mutex_ held
    std::mutex mutex_;
    std::condition_variable changed_;
    int reads_ = 0;
    bool closed_ = false;
    std::thread::id closer_;
};

// One read through the gate, for its lifetime. Wait blocks while another
// thread holds the gate closed; Skip lets the read through only if it is open.
class ReadPass {
public:
    enum Policy { Wait, Skip };
    ReadPass(ConfigurationGate& gate, Policy policy);
    ~ReadPass();
    ReadPass(const ReadPass&) = delete;
    ReadPass& operator=(const ReadPass&) = delete;
    // False when Skip found the gate closed: the read must not run.
    explicit operator bool() const { return entered_; }

private:
    ConfigurationGate& gate_;
    bool entered_ = false;
};

}  // namespace tarsio
