// A board taken through the calibration routine, in about a minute: held
// still and flat, then each of its six faces held still in turn, then a slow
// figure eight through the directions of the room's field, then flat and
// still again. On the simulated chip it reaches 3/3/3/3.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsio/sim/path_motion.hpp"

namespace tarsio::sim {

/// The calibration routine: still, six faces, a figure eight, still.
class CalibrationMotion : public PathMotion {
public:
    /// Seconds the routine takes; from then on the board lies still and flat.
    static constexpr double DURATION_S = 60.0;

    /// `seed` fixes the noise.
    explicit CalibrationMotion(std::uint32_t seed = 0);
};

/// A simulated chip taken through the calibration routine, with the real boot and mode timing.
std::shared_ptr<Chip> chip_calibrating(std::uint32_t seed = 0);

}  // namespace tarsio::sim
