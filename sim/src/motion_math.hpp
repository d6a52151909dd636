// What the motions of the simulated chip share: the room's gravity and
// field, the chip's counts per unit, rounding to counts, and the rise of the
// calibration levels after boot.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/desk_motion.hpp"

namespace tarsio::sim::motion {

constexpr double PI = 3.14159265358979323846;
constexpr double GRAVITY = 9.80665;  // m/s²
// The Earth's field in the room's frame (x north, z up), µT.
constexpr double FIELD_NORTH = 20.0;
constexpr double FIELD_UP = -40.0;

// Counts per unit with UNIT_SEL 0.
constexpr double ACCEL_LSB = 100.0;  // per m/s²
constexpr double MAG_LSB = 16.0;     // per µT
constexpr double ANGLE_LSB = 16.0;   // per degree and per degree/s
constexpr double QUAT_LSB = 16384.0;

// Standard deviations of the noise on the raw sensors, in their units.
constexpr double ACCEL_NOISE = 0.02;
constexpr double MAG_NOISE = 0.3;
constexpr double GYRO_NOISE = 0.05;

// When each calibration level is reached, counted from the chip's boot:
// the same for every motion.
constexpr std::chrono::milliseconds GYRO_CALIBRATED = DeskMotion::GYRO_CALIBRATED;
constexpr std::chrono::milliseconds MAG_CALIBRATED = DeskMotion::MAG_CALIBRATED;
constexpr std::chrono::milliseconds ACCEL_CALIBRATED = DeskMotion::ACCEL_CALIBRATED;
constexpr std::chrono::milliseconds SYSTEM_CALIBRATED = DeskMotion::SYSTEM_CALIBRATED;

inline double radians(double degrees) { return degrees * PI / 180.0; }
inline double degrees(double radians) { return radians * 180.0 / PI; }

inline std::int16_t counts(double value, double lsb) {
    const double scaled = std::round(value * lsb);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

inline void fill(std::int16_t* out, const std::array<double, 3>& v, double lsb) {
    for (int i = 0; i < 3; ++i) out[i] = counts(v[i], lsb);
}

// A level 0..3 that rises evenly until `full` after boot.
inline unsigned level(std::chrono::nanoseconds since_boot, std::chrono::milliseconds full) {
    const auto steps = since_boot * 3 / full;
    return static_cast<unsigned>(std::clamp<decltype(steps)>(steps, 0, 3));
}

// CALIB_STAT of a chip `since_boot` after its boot, levels rising as the
// board is handled.
inline std::uint8_t calibration_after(std::chrono::nanoseconds since_boot) {
    return static_cast<std::uint8_t>(level(since_boot, SYSTEM_CALIBRATED) << 6 | level(since_boot, GYRO_CALIBRATED) << 4 |
                                     level(since_boot, ACCEL_CALIBRATED) << 2 | level(since_boot, MAG_CALIBRATED));
}

// What a board in one orientation measures, seen from the board, before
// noise: gravity (m/s²), the room's field (µT), its body rates (°/s), the
// Euler registers (degrees, the chip's order: heading, roll, pitch) and the
// quaternion (w, x, y, z).
struct BoardState {
    std::array<double, 3> gravity;
    std::array<double, 3> field;
    std::array<double, 3> rates;
    std::array<double, 3> euler;
    std::array<double, 4> quat;
};

// The chip's outputs for a board in `board` that is not accelerating: its
// linear acceleration is noise alone, and the accelerometer reads gravity
// plus that, count for count. `noisy(v, sigma)` adds noise; it is drawn for
// the linear acceleration, the field and the rates, in that order.
template <typename Noisy>
Sample sample_of(const BoardState& board, Noisy noisy, std::chrono::nanoseconds since_boot) {
    Sample s;
    fill(s.gravity, board.gravity, ACCEL_LSB);
    fill(s.linear_accel, noisy(std::array<double, 3>{0.0, 0.0, 0.0}, ACCEL_NOISE), ACCEL_LSB);
    for (int i = 0; i < 3; ++i) s.accel[i] = static_cast<std::int16_t>(s.gravity[i] + s.linear_accel[i]);
    fill(s.mag, noisy(board.field, MAG_NOISE), MAG_LSB);
    fill(s.gyro, noisy(board.rates, GYRO_NOISE), ANGLE_LSB);
    fill(s.euler, board.euler, ANGLE_LSB);
    for (int i = 0; i < 4; ++i) s.quat[i] = counts(board.quat[i], QUAT_LSB);
    s.temp = 24;
    s.calib_stat = calibration_after(since_boot);
    return s;
}

}  // namespace tarsio::sim::motion
