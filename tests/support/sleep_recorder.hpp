// Watches the driver's sleeps: which were asked for, and when each began.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "os/time_source.hpp"

namespace tarsio::test {

// Installed for its lifetime over the source in use before it, which still
// does the sleeping.
class SleepRecorder final : public TimeSource {
public:
    struct Sleep {
        MonotonicClock::time_point began;
        std::chrono::nanoseconds duration;
    };

    SleepRecorder();
    ~SleepRecorder() override;
    SleepRecorder(const SleepRecorder&) = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    MonotonicClock::time_point now() const noexcept override;
    void sleep_for(std::chrono::nanoseconds duration) const noexcept override;
    bool interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept override;

    std::vector<Sleep> sleeps() const;
    // The first sleep of at least `at_least` to begin, once one has; empty
    // if none began within `limit` of real time.
    std::optional<Sleep> wait_for_sleep(std::chrono::nanoseconds at_least,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

private:
    void record(std::chrono::nanoseconds duration) const;
    const TimeSource* inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable began_;
    mutable std::vector<Sleep> sleeps_;
};

}  // namespace tarsio::test
