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
    return origin_ + (MonotonicClock::now() - origin_) * speedup_;
}

void FastTime::sleep_for(std::chrono::nanoseconds duration) const noexcept {
    RealTime().sleep_for(duration / speedup_);
}

bool FastTime::interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept {
    return stop.wait(duration / speedup_);
}

}  // namespace tarsio::test
