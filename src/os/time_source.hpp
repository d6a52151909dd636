// The driver's one source of time: every wait and every reading of the
// monotonic clock goes through it, so tests can run the chip's waits fast.
#pragma once

#include <chrono>

namespace tarsio {

class StopSignal;

using MonotonicClock = std::chrono::steady_clock;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual MonotonicClock::time_point now() const noexcept = 0;
    // Sleeps for `duration` of this source's time; a signal does not shorten it.
    virtual void sleep_for(std::chrono::nanoseconds duration) const noexcept = 0;
    // The same sleep, ended early once `stop` is raised; true when it was.
    // A source that cannot be woken sleeps whole.
    virtual bool interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept;
};

// The monotonic clock itself and a sleep to an absolute deadline on it.
class RealTime final : public TimeSource {
public:
    MonotonicClock::time_point now() const noexcept override;
    void sleep_for(std::chrono::nanoseconds duration) const noexcept override;
    bool interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept override;
};

// Makes `source` the time of every device in the process and returns the
// previous one; nullptr restores the real clock. For tests: call it while no
// device is in use.
const TimeSource* install_time_source(const TimeSource* source) noexcept;

MonotonicClock::time_point monotonic_now() noexcept;
void sleep_for(std::chrono::nanoseconds duration) noexcept;
// True when `stop` was raised before the sleep's end.
bool sleep_for(std::chrono::nanoseconds duration, const StopSignal& stop) noexcept;

}  // namespace tarsio
