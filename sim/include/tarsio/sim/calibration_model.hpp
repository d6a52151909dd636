// The simulated chip's calibration levels, following what its sensors
// measure. A model, not the chip's algorithm (which is not public): it is
// built to behave as users see the real chip behave, so that practising on
// the simulator teaches what calibrates the real one.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tarsio/sim/sample.hpp"

namespace tarsio::sim {

/// The calibration levels of the simulated chip, from the samples it measures.
///
/// - Gyroscope: 3 once the board has been still (under 1 °/s) for 2.5 s,
///   1 and 2 on the way.
/// - Accelerometer: 1, 2 and 3 once 2, 4 and 6 faces have been held: still
///   for 1.5 s with gravity within 20° of the face's axis.
/// - Magnetometer: 0 until the field has turned 30° in the board from where
///   it was at boot, then 1, 2 and 3 as its directions cover 8 %, 16 % and
///   25 % of 80 equal-area cells. While the field's strength is more than
///   15 % off the room's (a magnetic disturbance), 1 at most, and the
///   coverage starts again.
/// - System: the lower of the gyroscope's and the magnetometer's levels.
/// - A restored profile (the offsets written): gyroscope, accelerometer and
///   system 3, the magnetometer 0 until the board turns 10°, then 3.
///
/// Levels, once reached, stay until the chip boots again.
class CalibrationModel {
public:
    /// Takes one sample, measured `since_boot` after the chip's boot.
    void update(std::chrono::nanoseconds since_boot, const Sample& sample);
    /// The offsets and radii were written: a saved profile is back.
    void restore_profile();
    /// CALIB_STAT: system, gyroscope, accelerometer, magnetometer, two bits each.
    std::uint8_t calib_stat() const;

    /// The room's field strength the magnetometer is calibrated to, µT.
    static constexpr double ROOM_FIELD_UT = 44.72;

private:
    using Direction = std::array<double, 3>;

    void update_gyroscope(double t, const Sample& sample);
    void update_faces(double t, const Sample& sample);
    void update_magnetometer(const Sample& sample);

    double still_since_ = -1.0;  // seconds since boot; negative while moving
    unsigned gyro_ = 0;
    std::bitset<6> faces_;
    std::optional<Direction> first_field_;  // at boot, or when a profile was restored
    bool turned_ = false;
    bool restored_ = false;
    bool disturbed_ = false;
    std::bitset<80> cells_;
    unsigned mag_ = 0;
};

}  // namespace tarsio::sim
