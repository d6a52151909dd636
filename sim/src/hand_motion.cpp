#include "tarsio/sim/hand_motion.hpp"

#include <array>
#include <cmath>

#include "motion_math.hpp"

namespace tarsio::sim {
namespace {

using namespace motion;

// Seconds for a full turn about the board's z, y and x axes.
constexpr double TURN_Z = 20.0;
constexpr double TURN_Y = 23.0;
constexpr double TURN_X = 26.0;

// The board's turn into the room at `t` seconds: about z, then y, then x,
// each at its own rate.
Quat orientation(double t) {
    return product(product(about(2, 2 * PI * t / TURN_Z), about(1, 2 * PI * t / TURN_Y)), about(0, 2 * PI * t / TURN_X));
}

}  // namespace

HandMotion::HandMotion(std::uint32_t seed) : PathMotion(&orientation, seed) {}

std::shared_ptr<Chip> chip_in_hand(std::uint32_t seed) { return chip_moved_by(std::make_shared<HandMotion>(seed)); }

}  // namespace tarsio::sim
