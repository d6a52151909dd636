/*
 * Stands in front of the time source in use, noting each sleep before passing it on. The source it
 * displaced goes back in on destruction, so nested recorders must end in reverse order.
 */
#include "sleep_recorder.hpp"

#include "os/stop_signal.hpp"

namespace tarsio::test {

SleepRecorder::SleepRecorder() : inner_(install_time_source(this)) {}

SleepRecorder::~SleepRecorder() { install_time_source(inner_); }

MonotonicClock::time_point SleepRecorder::now() const noexcept { return inner_->now(); }

void SleepRecorder::record(std::chrono::nanoseconds duration) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(Sleep{inner_->now(), duration});
    }
    began_.notify_all();
}

void SleepRecorder::sleep_for(std::chrono::nanoseconds duration) const noexcept {
    // Recorded first, so a waiting test learns of the sleep while it is still to run.
    record(duration);
    inner_->sleep_for(duration);
}

bool SleepRecorder::interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept {
    record(duration);
    return inner_->interruptible_sleep(duration, stop);
}

std::vector<SleepRecorder::Sleep> SleepRecorder::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

std::optional<SleepRecorder::Sleep> SleepRecorder::wait_for_sleep(std::chrono::nanoseconds at_least,
                                                                  std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Sleep> found;
    // The predicate also runs before any waiting, so an earlier sleep counts. With sleeps of 10,
    // 60 and 80 ms, asking for 50 ms finds the 60.
    began_.wait_for(lock, limit, [&] {
        for (const Sleep& sleep : sleeps_) {
            if (sleep.duration >= at_least) {
                found = sleep;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace tarsio::test
