// What the motions of the simulated chip share: the room's gravity and
// field, the chip's counts per unit, rounding to counts, turns and the
// outputs of a board in one orientation. The calibration levels are the
// chip's (CalibrationModel), not the motions'.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

#include "tarsio/sim/chip.hpp"

namespace tarsio::sim::motion {

constexpr double PI = 3.14159265358979323846;
constexpr double GRAVITY = 9.80665;  // m/s²
// The Earth's field in the room's frame (x north, y west, z up), µT.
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

inline double radians(double degrees) { return degrees * PI / 180.0; }
inline double degrees(double radians) { return radians * 180.0 / PI; }

inline std::int16_t counts(double value, double lsb) {
    const double scaled = std::round(value * lsb);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

inline void fill(std::int16_t* out, const std::array<double, 3>& v, double lsb) {
    for (int i = 0; i < 3; ++i) out[i] = counts(v[i], lsb);
}

using Quat = std::array<double, 4>;  // w, x, y, z
using Vec = std::array<double, 3>;
using Matrix = std::array<Vec, 3>;

// A right-handed turn by `angle` radians about axis 0 (x), 1 (y) or 2 (z).
inline Quat about(int axis, double angle) {
    Quat q{std::cos(angle / 2), 0.0, 0.0, 0.0};
    q[1 + axis] = std::sin(angle / 2);
    return q;
}

inline Quat product(const Quat& a, const Quat& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

inline Quat conjugate(const Quat& q) { return {q[0], -q[1], -q[2], -q[3]}; }

// The turn a share `u` (0 to 1) of the way from `a` to `b`, at an even rate
// along the shorter way.
inline Quat slerp(const Quat& a, Quat b, double u) {
    double cosine = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    if (cosine < 0) {
        for (double& c : b) c = -c;
        cosine = -cosine;
    }
    if (cosine > 0.9995) {  // nearly the same turn: a straight line, normalised
        Quat q{};
        double length = 0;
        for (int i = 0; i < 4; ++i) length += (q[i] = a[i] + u * (b[i] - a[i])) * q[i];
        for (double& c : q) c /= std::sqrt(length);
        return q;
    }
    const double angle = std::acos(cosine);
    const double wa = std::sin((1 - u) * angle) / std::sin(angle), wb = std::sin(u * angle) / std::sin(angle);
    return {wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2], wa * a[3] + wb * b[3]};
}

// The matrix of a unit quaternion: for a board's turn into the room, its
// columns are the board's axes in the room's frame.
inline Matrix rotation(const Quat& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {Vec{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
            Vec{2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
            Vec{2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
}

// A room-frame vector seen from the board.
inline Vec in_board_frame(const Matrix& r, const Vec& v) {
    return {r[0][0] * v[0] + r[1][0] * v[1] + r[2][0] * v[2], r[0][1] * v[0] + r[1][1] * v[1] + r[2][1] * v[2],
            r[0][2] * v[0] + r[1][2] * v[1] + r[2][2] * v[2]};
}

// The chip's conventions as this model has them. The room is x magnetic
// north, y west, z up. The Euler angles all grow turning clockwise seen from
// the positive end of their axis (the heading: seen from above, as on a
// compass). The board's turn into the room is Ry(-pitch) Rx(-roll)
// Rz(-heading): pitch about y, then roll (the middle angle, within ±90°)
// about the turned x, then the heading about the board's own z; near level
// the heading is the compass bearing of the board's x axis. The quaternion
// is the inverse turn, room coordinates into the board's: Rz(heading)
// Rx(roll) Ry(pitch), whose z-y-x angles near level are these three.
inline Quat board_turn(double heading, double roll, double pitch) {
    return product(product(about(1, -radians(pitch)), about(0, -radians(roll))), about(2, -radians(heading)));
}

// The Euler registers of a board whose axes in the room are the columns of
// `r`, in the chip's order (heading, roll, pitch), degrees, heading in [0, 360).
inline Vec chip_euler(const Matrix& r) {
    const double roll = std::asin(std::clamp(r[1][2], -1.0, 1.0));
    const double pitch = std::atan2(-r[0][2], r[2][2]);
    double heading = degrees(std::atan2(-r[1][0], r[1][1]));
    if (heading < 0) heading += 360.0;
    if (heading >= 360.0) heading -= 360.0;
    return {heading, degrees(roll), degrees(pitch)};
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

// The step over which the body rates are taken from the orientation.
constexpr double RATE_STEP = 1e-3;

// The state of a board whose turn into the room at `t` seconds is
// `turn(t)`; its rates come from the turn between t and t + RATE_STEP.
template <typename Turn>
BoardState board_state(Turn turn, double t) {
    const Quat q = turn(t);
    const Matrix r = rotation(q);
    const Quat step = product(conjugate(q), turn(t + RATE_STEP));
    const double scale = 2.0 / RATE_STEP * (step[0] < 0 ? -1.0 : 1.0);
    return BoardState{in_board_frame(r, {0.0, 0.0, GRAVITY}), in_board_frame(r, {FIELD_NORTH, 0.0, FIELD_UP}),
                      {degrees(step[1] * scale), degrees(step[2] * scale), degrees(step[3] * scale)}, chip_euler(r),
                      conjugate(q)};
}

// The chip's outputs for a board in `board` that is not accelerating: its
// linear acceleration is noise alone, and the accelerometer reads gravity
// plus that, count for count. The noise is drawn from `random` through
// `noise` (a standard normal) for the linear acceleration, the field and the
// rates, in that order.
inline Sample sample_of(const BoardState& board, std::mt19937& random, std::normal_distribution<double>& noise) {
    const auto noisy = [&](Vec v, double sigma) {
        for (double& c : v) c += sigma * noise(random);
        return v;
    };
    Sample s;
    fill(s.gravity, board.gravity, ACCEL_LSB);
    fill(s.linear_accel, noisy(std::array<double, 3>{0.0, 0.0, 0.0}, ACCEL_NOISE), ACCEL_LSB);
    for (int i = 0; i < 3; ++i) s.accel[i] = static_cast<std::int16_t>(s.gravity[i] + s.linear_accel[i]);
    fill(s.mag, noisy(board.field, MAG_NOISE), MAG_LSB);
    fill(s.gyro, noisy(board.rates, GYRO_NOISE), ANGLE_LSB);
    fill(s.euler, board.euler, ANGLE_LSB);
    for (int i = 0; i < 4; ++i) s.quat[i] = counts(board.quat[i], QUAT_LSB);
    s.temp = 24;
    return s;
}

}  // namespace tarsio::sim::motion
