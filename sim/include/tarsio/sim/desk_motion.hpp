// A chip on a desk: the orientation drifts slowly about all three axes, the
// sensor outputs agree with it (plus a little seeded noise), and the
// calibration levels rise over a few seconds as if the board were being
// handled. The default behaviour of the simulated chip for users.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "tarsio/sim/chip.hpp"

namespace tarsio::sim {

/// A chip on a desk: slow drift about all three axes, consistent outputs, a little seeded noise.
class DeskMotion : public Motion {
public:
    /// When each calibration level is reached, counted from the chip's boot.
    static constexpr std::chrono::milliseconds GYRO_CALIBRATED{1500};
    static constexpr std::chrono::milliseconds MAG_CALIBRATED{3000};  ///< magnetometer level 3
    static constexpr std::chrono::milliseconds ACCEL_CALIBRATED{4500};  ///< accelerometer level 3
    static constexpr std::chrono::milliseconds SYSTEM_CALIBRATED{5000};  ///< system level 3

    /// `seed` fixes the noise.
    explicit DeskMotion(std::uint32_t seed = 0);

    /// The desk's sample `since_boot` after the boot.
    Sample at(std::chrono::nanoseconds since_boot) override;

private:
    std::mt19937 random_;
    std::normal_distribution<double> noise_{0.0, 1.0};
};

/// A simulated chip with desk motion and the real boot and mode timing.
std::shared_ptr<Chip> chip_on_desk(std::uint32_t seed = 0);

}  // namespace tarsio::sim
