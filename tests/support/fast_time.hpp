// Driver time that runs many times faster than the real clock, so that
// reconnects, boot waits and brackets take milliseconds in tests.
#pragma once

#include <mutex>
#include <vector>

#include "os/time_source.hpp"

namespace tarsio::test {

// Installed for its lifetime: every driver wait, and the driver's clock, run
// `speedup` times faster. A lower bound on a wait still holds when measured
// with monotonic_now().
class FastTime final : public TimeSource {
public:
    static constexpr int DEFAULT_SPEEDUP = 25;

    explicit FastTime(int speedup = DEFAULT_SPEEDUP);
    ~FastTime() override;
    FastTime(const FastTime&) = delete;
    FastTime& operator=(const FastTime&) = delete;

    MonotonicClock::time_point now() const noexcept override;
    void sleep_for(std::chrono::nanoseconds duration) const noexcept override;
    bool interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept override;

    // How many sleeps of at least `at_least` ended at `since` or later by
    // running out: every plain sleep, and the interruptible ones not stopped.
    int sleepsRunOut(std::chrono::nanoseconds at_least, MonotonicClock::time_point since) const;

private:
    void ran_out(std::chrono::nanoseconds duration) const;
    int speedup_;
    MonotonicClock::time_point origin_;
    const TimeSource* previous_;
    mutable std::mutex mutex_;
    struct RunOut {
        std::chrono::nanoseconds duration;
        MonotonicClock::time_point ended;
    };
    mutable std::vector<RunOut> run_out_;
};

}  // namespace tarsio::test
