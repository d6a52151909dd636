// A board turned by hand: a full turn about each of its three axes every
// 20 s or so, at rates of its own, so that every orientation comes by. The
// sensor outputs agree with the orientation (plus a little seeded noise),
// the Euler registers keep the chip's spans (heading 0° to 360°, roll ±90°,
// pitch ±180°). Never still, it calibrates the magnetometer and nothing else.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsio/sim/path_motion.hpp"

namespace tarsio::sim {

/// A board turned by hand through all three axes, a full turn about each every 20 s or so.
class HandMotion : public PathMotion {
public:
    /// `seed` fixes the noise.
    explicit HandMotion(std::uint32_t seed = 0);
};

/// A simulated chip turned by hand, with the real boot and mode timing.
std::shared_ptr<Chip> chip_in_hand(std::uint32_t seed = 0);

}  // namespace tarsio::sim
