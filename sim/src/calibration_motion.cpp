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
    if (t < EIGHT_END) return figure_eight(t - EIGHT_START);
    return turning(figure_eight(FIGURE_EIGHT), FACES[0], t - EIGHT_END);
}

static_assert(EIGHT_END + TURN <= CalibrationMotion::DURATION_S, "the routine ends within its duration");

}  // namespace

CalibrationMotion::CalibrationMotion(std::uint32_t seed) : PathMotion(&orientation, seed) {}

std::shared_ptr<Chip> chip_calibrating(std::uint32_t seed) {
    return chip_moved_by(std::make_shared<CalibrationMotion>(seed));
}

}  // namespace tarsio::sim
