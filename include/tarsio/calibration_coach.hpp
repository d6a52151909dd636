// What calibrating the chip still needs, from its samples: stillness, the
// six faces, the magnetometer's coverage of the sphere, a fit of the field,
// magnetic disturbances and the next step in one sentence.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarsio/bno055.hpp"
#include "tarsio/export.h"

namespace tarsio {

/// A face of the board, named by the axis that points up while it is held:
/// PlusZ is the board lying flat, its −z face down.
enum class Face : std::uint8_t { PlusX, MinusX, PlusY, MinusY, PlusZ, MinusZ };

/// "+x", "-x", "+y", "-y", "+z" or "-z".
TARSIO_API const char* faceName(Face face) noexcept;

/// A sphere fitted to the magnetometer's samples, all in µT.
struct FieldFit {
    Vector3 center;      ///< the hard-iron offset: the sphere's centre
    float radius = 0.0f; ///< the local field's strength
    float rms = 0.0f;    ///< RMS distance of the samples from the sphere
};

/// The coach's view of a calibration at one moment.
struct CoachProgress {
    bool still = false;                ///< the gyroscope's 0.5 s means agree within 0.1 °/s
    double still_seconds = 0.0;        ///< how long the board has been still, s
    std::array<bool, 6> faces{};       ///< each face held still for 1.5 s, by Face
    std::optional<Face> current_face;  ///< the face held now: still, gravity within 20° of its axis
    double mag_coverage = 0.0;         ///< share of 80 equal-area directions the field was seen in, 0 to 1
    /// Which of the 80 directions the field was seen in: cell band × 10 +
    /// sector, 8 bands of equal height from the board's −z to +z, 10 sectors
    /// each round z from −x (the field's direction in the board, its centre
    /// taken off).
    std::array<bool, 80> mag_cells{};
    std::optional<FieldFit> field_fit; ///< once 30 field samples 6° apart are in
    /// The field left the fit's radius by 15 % or its inclination moved 10°
    /// (such samples never enter the fit), or the chip's magnetometer level
    /// fell from 3 and has not come back.
    bool disturbed = false;
    std::string advice;                ///< the next step, one sentence
    /// The chip's own levels, when given. Its system level is the chip's own
    /// estimate, derived from the other three; it is not measured separately.
    std::optional<CalibrationStatus> levels;
};

/// Pure computation, fed samples with their times: it knows nothing of buses
/// and may be fed from any one thread at a time. Units are the readings'
/// (m/s², rad/s, µT); times on any monotonic clock in nanoseconds.
class TARSIO_API CalibrationCoach {
public:
    /// A coach that has seen nothing yet.
    CalibrationCoach();
    ~CalibrationCoach();
    /// Takes over another coach's state.
    CalibrationCoach(CalibrationCoach&&) noexcept;
    /// Takes over another coach's state.
    CalibrationCoach& operator=(CalibrationCoach&&) noexcept;
    CalibrationCoach(const CalibrationCoach&) = delete;
    CalibrationCoach& operator=(const CalibrationCoach&) = delete;

    /// One sample (m/s², rad/s, µT) read at `time_ns`; times must not go back.
    void update(std::int64_t time_ns, const Vector3& accel, const Vector3& gyro, const Vector3& mag);
    /// The accelerometer, gyroscope and magnetometer of an AllData burst.
    void update(std::int64_t time_ns, const BNO055::AllData& sample);
    /// The three sensors of a raw burst.
    void update(std::int64_t time_ns, const BNO055::RawSensorData& sample);
    /// The chip's levels (getCalibrationStatus()), shown beside the coach's
    /// own. A change of the magnetometer's level starts the field's samples
    /// again: the chip's outputs carry its own compensation, which moved.
    void setLevels(const CalibrationStatus& levels);
    /// A saved profile was just written to the chip: the field's samples
    /// start again, and the magnetometer needs a little movement before it
    /// trusts it.
    void profileRestored();

    /// What is done and what is left now.
    CoachProgress progress() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarsio
