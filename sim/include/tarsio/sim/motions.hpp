// The simulated chip's motions by name, for the programs and bindings that
// let a user choose one: "desk", "hand" and "calibration".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tarsio/sim/chip.hpp"

namespace tarsio::sim {

/// The names motion_named knows, in the order a usage text lists them.
inline constexpr std::string_view MOTION_NAMES[] = {"desk", "hand", "calibration"};

/// The motion named `name` (DeskMotion, HandMotion, CalibrationMotion) with
/// the noise of `seed`; null for a name not in MOTION_NAMES.
std::shared_ptr<Motion> motion_named(std::string_view name, std::uint32_t seed);

/// The simulated board of `seed`: moved by the motion named `motion`, with
/// that motion's noise and the board's own sensor errors of the same seed
/// (sensor_errors_of_board); null for a name not in MOTION_NAMES.
std::shared_ptr<Chip> simulated_board(std::string_view motion, std::uint32_t seed);

}  // namespace tarsio::sim
