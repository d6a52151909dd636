#include "tarsio/sim/calibration_motion.hpp"

#include <array>
#include <cmath>
#include <iterator>

#include "motion_math.hpp"

namespace tarsio::sim {
namespace {

using namespace motion;

constexpr double STILL_FIRST = 4.0;  // seconds flat and still
constexpr double TURN = 1.5;         // seconds from one pose to the next
constexpr double HOLD = 2.5;         // seconds each face is held
constexpr double FIGURE_EIGHT = 30.0;
constexpr double EIGHT_RAMP = 1.5;   // seconds the figure eight takes to reach its pace, and to leave it

// The six faces down in turn, flat (+z up) first: gravity along each of the
// board's axes, both ways.
const Quat FACES[] = {
    {1.0, 0.0, 0.0, 0.0}, about(1, PI / 2), about(0, PI / 2), about(0, PI), about(1, -PI / 2), about(0, -PI / 2),
};
constexpr double FACES_END = STILL_FIRST + (std::size(FACES) - 1) * (TURN + HOLD);
constexpr double EIGHT_START = FACES_END + TURN;
constexpr double EIGHT_END = EIGHT_START + FIGURE_EIGHT;

// The figure eight: the heading round and round while the board rolls and
// pitches through ±60° and ±45°, `s` seconds in.
Quat figure_eight(double s) {
    return board_turn(360.0 * s / 10.0, 60.0 * std::sin(2 * PI * s / 8.0), 45.0 * std::sin(2 * PI * s / 5.0));
}

// How far into the figure eight's path the board is `s` seconds in: its pace
// rises smoothly from rest over EIGHT_RAMP and falls back to rest at the end,
// as a hand starts and stops, so its rates never jump.
double eight_progress(double s) {
    const auto ramp = [](double x) {  // the integral of smoothstep(x / R) from 0 to x, for x within R
        const double u = x / EIGHT_RAMP;
        return EIGHT_RAMP * (u * u * u - u * u * u * u / 2.0);
    };
    const double end = FIGURE_EIGHT;
    if (s < EIGHT_RAMP) return ramp(s);
    if (s > end - EIGHT_RAMP) return (end - EIGHT_RAMP) - ramp(end - s);
    return s - EIGHT_RAMP / 2.0;
}

// The turn from `a` to `b` over TURN seconds, `s` seconds in, easing in and out.
Quat turning(const Quat& a, const Quat& b, double s) {
    const double u = std::clamp(s / TURN, 0.0, 1.0);
    return slerp(a, b, u * u * (3 - 2 * u));
}

// The board's turn into the room at `t` seconds.
Quat orientation(double t) {
    if (t < STILL_FIRST) return FACES[0];
    if (t < FACES_END) {
        const double s = t - STILL_FIRST;
        const auto face = static_cast<std::size_t>(s / (TURN + HOLD)) + 1;
        return turning(FACES[face - 1], FACES[face], s - (face - 1) * (TURN + HOLD));
    }
    if (t < EIGHT_START) return turning(FACES[std::size(FACES) - 1], figure_eight(0.0), t - FACES_END);
    if (t < EIGHT_END) return figure_eight(eight_progress(t - EIGHT_START));
    return turning(figure_eight(eight_progress(FIGURE_EIGHT)), FACES[0], t - EIGHT_END);
}

static_assert(EIGHT_END + TURN <= CalibrationMotion::DURATION_S, "the routine ends within its duration");

}  // namespace

CalibrationMotion::CalibrationMotion(std::uint32_t seed) : PathMotion(&orientation, seed) {}

std::shared_ptr<Chip> chip_calibrating(std::uint32_t seed) {
    return chip_moved_by(std::make_shared<CalibrationMotion>(seed));
}

}  // namespace tarsio::sim
