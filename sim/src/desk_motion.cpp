#include "tarsio/sim/desk_motion.hpp"

#include <array>
#include <cmath>

#include "motion_math.hpp"

namespace tarsio::sim {
namespace {

using namespace motion;

// A slow swing of one Euler angle: centre and amplitude in degrees, period in seconds.
struct Swing {
    double centre, amplitude, period, phase;
    double angle(double t) const { return centre + amplitude * std::sin(2.0 * PI * t / period + phase); }
};

// A board at rest on a desk: a few degrees of drift over a minute, well
// under the chip's threshold of stillness.
constexpr Swing HEADING{90.0, 3.0, 60.0, 0.0};
constexpr Swing ROLL{0.0, 0.5, 30.0, 0.0};
constexpr Swing PITCH{0.0, 0.4, 45.0, 1.0};

// The board's turn into the room at `t` seconds.
Quat orientation(double t) { return board_turn(HEADING.angle(t), ROLL.angle(t), PITCH.angle(t)); }

}  // namespace

DeskMotion::DeskMotion(std::uint32_t seed) : PathMotion(&orientation, seed) {}

std::shared_ptr<Chip> chip_on_desk(std::uint32_t seed) { return chip_moved_by(std::make_shared<DeskMotion>(seed)); }

}  // namespace tarsio::sim
