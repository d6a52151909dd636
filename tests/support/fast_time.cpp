#include "fast_time.hpp"

namespace tarsio::test {

FastTime::FastTime(int speedup)
    : speedup_(speedup), origin_(MonotonicClock::now()), previous_(install_time_source(this)) {}

FastTime::~FastTime() { install_time_source(previous_); }

MonotonicClock::time_point FastTime::now() const noexcept {
    return origin_ + (MonotonicClock::now() - origin_) * speedup_;
}

void FastTime::sleep_for(std::chrono::nanoseconds duration) const noexcept {
    RealTime().sleep_for(duration / speedup_);
}

}  // namespace tarsio::test
