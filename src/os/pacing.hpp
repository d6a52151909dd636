// When a polling reader's next period starts, by its pacing.
#pragma once

#include <chrono>

#include "tarsio/bno055.hpp"
#include "os/time_source.hpp"

namespace tarsio {

// Delay: one period after `iteration_start`, the start of the iteration that
// just ended. Rate: the grid point after `scheduled` (that iteration's own
// grid point), or, when `now` is already past it, the first grid point
// after `now`: missed periods are skipped, never run back to back.
MonotonicClock::time_point next_period_start(Pacing pacing, MonotonicClock::time_point iteration_start,
                                             MonotonicClock::time_point scheduled, MonotonicClock::time_point now,
                                             std::chrono::microseconds period);

}  // namespace tarsio
