// A simulated board's own sensor errors, and what its chip has estimated of
// them. A model of their kind and size, not figures of the chip's data
// sheet: an accelerometer offset of tens of mg, a gyroscope zero-rate offset
// up to about 1 °/s, and the board's hard iron shifting the magnetometer by
// 10 to 40 µT. The outputs carry each error less its estimate; the
// estimates converge on the errors as the calibration levels rise, live in
// the offsets block (0x55-0x6A), and a block written back is taken at once.
#pragma once

#include <array>
#include <cstdint>

#include "tarsio/sim/sample.hpp"

namespace tarsio::sim {

/// A board's sensor errors, along its axes.
struct SensorErrors {
    std::array<double, 3> accel_offset{};  ///< m/s², along the board's axes
    std::array<double, 3> gyro_offset{};   ///< °/s
    std::array<double, 3> mag_offset{};    ///< µT: the board's hard iron
};

/// The errors of the board with this seed: each board its own, every run alike.
SensorErrors sensor_errors_of_board(std::uint32_t seed);

/// What the chip has estimated of its errors.
class ErrorEstimates {
public:
    static constexpr std::size_t BLOCK_SIZE = 22;  ///< the offsets block, 0x55-0x6A

    /// Moves the estimates toward `errors` for each sensor whose level
    /// (CALIB_STAT) has risen: 60 %, 90 % and 99 % of the error at levels
    /// 1, 2 and 3, the radii once a sensor reaches level 1.
    void follow(const SensorErrors& errors, std::uint8_t calib_stat);
    /// The offsets block was written: its values are the estimates now, until
    /// a sensor's level rises past the one it had then.
    void load(const std::uint8_t* block, std::uint8_t calib_stat);
    /// The estimates as the offsets block holds them.
    std::array<std::uint8_t, BLOCK_SIZE> block() const;

    /// What the sensors read of `truth` (in counts) with `errors` less these
    /// estimates. With `heading_from_field` (a fusion mode that uses the
    /// magnetometer), the fused heading turns by what the field's error does
    /// to its horizontal part.
    Sample measured(const Sample& truth, const SensorErrors& errors, bool heading_from_field) const;

private:
    SensorErrors estimate_;
    std::array<double, 2> radii_{};          // accelerometer (mg), magnetometer (counts)
    std::array<unsigned, 3> levels_{};       // gyroscope, accelerometer, magnetometer, as last followed
};

}  // namespace tarsio::sim
