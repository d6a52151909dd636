// Telling a chip that lost its configuration (it reset itself) from one
// that holds the driver's: a samples' plausibility test. The mode check
// itself is BNO055::Impl::checkConfiguration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarsio/bno055.hpp"

namespace tarsio {

// False when `len` bytes read from `reg` on could not have come from a chip
// running `mode`: an accelerometer or magnetometer that reads exactly zero
// on every axis while the mode runs it, or an all-zero quaternion in a
// fusion mode. A chip back at its reset values reads like that.
bool plausible_sample(OpMode mode, std::uint8_t reg, const std::uint8_t* bytes, std::size_t len) noexcept;

}  // namespace tarsio
