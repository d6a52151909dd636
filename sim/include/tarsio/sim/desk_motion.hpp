// A chip on a desk: the orientation drifts a few degrees about all three
// axes over a minute, and the sensor outputs agree with it (plus a little
// seeded noise). Left there, it calibrates as a board on a desk does: the
// gyroscope to 3, the accelerometer to one face, the magnetometer not at all
// (see CalibrationModel). The default behaviour of the simulated chip.
#pragma once

#include <cstdint>
#include <memory>

#include "tarsio/sim/path_motion.hpp"

namespace tarsio::sim {

/// A chip on a desk: a few degrees of drift, consistent outputs, a little seeded noise.
class DeskMotion : public PathMotion {
public:
    /// `seed` fixes the noise.
    explicit DeskMotion(std::uint32_t seed = 0);
};

/// A simulated chip with desk motion and the real boot and mode timing.
std::shared_ptr<Chip> chip_on_desk(std::uint32_t seed = 0);

}  // namespace tarsio::sim
