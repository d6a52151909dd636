// SIGINT and SIGTERM for the whole program, taken on a thread of their own.
// The first asks for a clean stop, or ends the program at once while the
// chip is being brought up (its detection cannot be cut short); a second
// ends a shutdown that hangs.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace tarsio::ros2 {

class StopSignals {
public:
    // How the program ends without finishing, with an exit status.
    using EndNow = std::function<void(int status)>;
    // `signals` must be blocked in every thread.
    StopSignals(const sigset_t& signals, EndNow end_now);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Until the program says the bring-up is over, a signal ends it at
    // once, with status 0.
    void bring_up_done();
    // Waits until a stop is asked or `deadline` (CLOCK_MONOTONIC
    // nanoseconds) passes; true once a stop was asked.
    bool wait_until(std::int64_t deadline_ns);

private:
    void take(int signal);
    void run();

    const sigset_t signals_;
    const EndNow end_now_;
    std::mutex mutex_;
    std::condition_variable asked_;
    int taken_ = 0;
    bool bringing_up_ = true;
    bool closing_ = false;
    std::thread thread_;
};

// Ends the process at once, standard output flushed, without running
// destructors (a hung shutdown would hold them).
void end_process_now(int status);

}  // namespace tarsio::ros2
