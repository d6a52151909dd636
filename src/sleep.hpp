// Fixed waits of the calling thread.
#pragma once

#include <chrono>

namespace tarsio {

// Sleeps for `duration` on the monotonic clock; a signal does not shorten it.
void sleep_for(std::chrono::nanoseconds duration) noexcept;

}  // namespace tarsio
