// A board that follows a path of orientations in time: its sensor outputs
// agree with the path (rates from its turn, gravity and the room's field in
// the board's frame), plus a little seeded noise. The desk, the hand and the
// calibration routine are paths of it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "tarsio/sim/chip.hpp"

namespace tarsio::sim {

/// A board following `path`, with the noise of `seed`.
class PathMotion : public Motion {
public:
    /// The board's turn into the room `t` seconds after the boot, a unit
    /// quaternion as w, x, y, z.
    using Path = std::array<double, 4> (*)(double t);

    PathMotion(Path path, std::uint32_t seed);

    /// The board's sample `since_boot` after the boot.
    Sample at(std::chrono::nanoseconds since_boot) final;

private:
    Path path_;
    std::mt19937 random_;
    std::normal_distribution<double> noise_{0.0, 1.0};
};

/// A simulated chip with the real boot and mode timing, moved by `motion`.
std::shared_ptr<Chip> chip_moved_by(std::shared_ptr<Motion> motion);

}  // namespace tarsio::sim
