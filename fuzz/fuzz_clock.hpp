// Driver time for the fuzz targets: every wait a thousand times shorter, so
// that retries, reconnects and boots cost microseconds per input.
#pragma once

#include "fast_time.hpp"

namespace tarsio::fuzz {

inline constexpr int SPEEDUP = 1000;

// Installed once, for the process's life.
inline void run_driver_time_fast() { static const test::FastTime fast(SPEEDUP); }

}  // namespace tarsio::fuzz
