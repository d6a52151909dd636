/*
 * Runs a driver clock faster than the real one and shortens sleeps by the same factor, logging
 * each sleep that ran to its end so that tests can count them. The constructor installs the object
 * as time source and the destructor puts the previous one back, so overlapping scopes must end in
 * reverse order.
 */
#include "fast_time.hpp"

#include "os/stop_signal.hpp"

namespace tarsio::test {
namespace {

// One origin for every instance, so that devices and chips of two fast
// scopes that overlap see one and the same time line.
MonotonicClock::time_point shared_origin() {
    static const MonotonicClock::time_point origin = MonotonicClock::now();
    return origin;
}

}  // namespace

FastTime::FastTime(int speedup)
    : speedup_(speedup), origin_(shared_origin()), previous_(install_time_source(this)) {}

FastTime::~FastTime() { install_time_source(previous_); }

MonotonicClock::time_point FastTime::now() const noexcept {
    // At a speedup of 25, 4 ms of real time after the origin read as 100 ms.
    return origin_ + (MonotonicClock::now() - origin_) * speedup_;
}

void FastTime::sleep_for(std::chrono::nanoseconds duration) const noexcept {
    RealTime().sleep_for(duration / speedup_);
    ran_out(duration);
}

void FastTime::ran_out(std::chrono::nanoseconds duration) const {
    std::lock_guard<std::mutex> lock(mutex_);
    run_out_.push_back({duration, now()});
}

bool FastTime::interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept {
    const bool stopped = stop.wait(duration / speedup_);
    if (!stopped) ran_out(duration);
    return stopped;
}

int FastTime::sleepsRunOut(std::chrono::nanoseconds at_least, MonotonicClock::time_point since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const RunOut& sleep : run_out_) count += sleep.duration >= at_least && sleep.ended >= since ? 1 : 0;
    return count;
}

}  // namespace tarsio::test
