/*
 * Computes the next start purely from the times passed in.
 */
#include "os/pacing.hpp"

namespace tarsio {

MonotonicClock::time_point next_period_start(Pacing pacing, MonotonicClock::time_point iteration_start,
                                             MonotonicClock::time_point scheduled, MonotonicClock::time_point now,
                                             std::chrono::microseconds period) {
    if (pacing == Pacing::Delay) return iteration_start + period;
    const auto next = scheduled + period;
    if (now <= next) return next;
    // With next at 20 ms, a 10 ms period and now at 45, 25 / 10 + 1 = 3 periods give 50.
    return next + ((now - next) / period + 1) * period;
}

}  // namespace tarsio
