// The GIL for the driver's own threads, which Python did not start.
#pragma once

namespace tarsio::python {

// Holds the GIL for its lifetime. On a thread without a Python thread state
// (a reader's worker) the first one makes one, which the thread keeps until
// it ends, so that a callback at 1 kHz does not make and destroy a thread
// state each time, and later holds restore it straight. Threads that have
// one, Python's own, use theirs, as do holds within a hold.
class ThreadGil {
public:
    ThreadGil();
    ~ThreadGil();
    ThreadGil(const ThreadGil&) = delete;
    ThreadGil& operator=(const ThreadGil&) = delete;

private:
    bool through_kept_state_ = false;  // taken straight through the thread's own state
    int state_ = 0;                    // otherwise PyGILState_STATE, kept out of this header
};

}  // namespace tarsio::python
