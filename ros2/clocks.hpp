// The system's clocks in nanoseconds, for stamps.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace tarsio::ros2 {

// `clock` now (CLOCK_REALTIME for a message's stamp, CLOCK_MONOTONIC for the readers').
inline std::int64_t now_ns(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) std::abort();  // cannot fail for these clocks
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace tarsio::ros2
