// The chip's samples as ROS 2 messages, and what /diagnostics says of the
// chip: one mapping for every program that publishes, records or bridges
// them. The records mirror the ROS message types field for field; each
// program hands them to its own transport (DDS, an MCAP file, Foxglove).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarsio/bno055.hpp"
#include "tarsio/export.h"

namespace tarsio::ros {

/// builtin_interfaces/Time.
struct Time {
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
};
/// std_msgs/Header.
struct Header {
    Time stamp;
    std::string frame_id;
};
/// geometry_msgs/Vector3.
struct Vector3 {
    double x = 0.0, y = 0.0, z = 0.0;
};
/// geometry_msgs/Quaternion.
struct Quaternion {
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};
/// The stamp of `wall_time_ns`, nanoseconds since the epoch.
TARSIO_API Time stampOf(std::int64_t wall_time_ns) noexcept;

/// A row-major 3×3 covariance; -1 in element 0 says the estimate is missing (REP 145).
using Covariance = std::array<double, 9>;

/// sensor_msgs/Imu.
struct Imu {
    Header header;
    Quaternion orientation;
    Covariance orientation_covariance{};
    Vector3 angular_velocity;
    Covariance angular_velocity_covariance{};
    Vector3 linear_acceleration;
    Covariance linear_acceleration_covariance{};
};
/// sensor_msgs/MagneticField.
struct MagneticField {
    Header header;
    Vector3 magnetic_field;
    Covariance magnetic_field_covariance{};
};
/// sensor_msgs/Temperature.
struct Temperature {
    Header header;
    double temperature = 0.0;
    double variance = 0.0;
};
/// diagnostic_msgs/KeyValue.
struct KeyValue {
    std::string key;
    std::string value;
};
/// diagnostic_msgs/DiagnosticStatus levels.
enum class Level : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };
/// diagnostic_msgs/DiagnosticStatus.
struct DiagnosticStatus {
    Level level = Level::Ok;
    std::string name;
    std::string message;
    std::string hardware_id;
    std::vector<KeyValue> values;
};
/// diagnostic_msgs/DiagnosticArray.
struct DiagnosticArray {
    Header header;
    std::vector<DiagnosticStatus> status;
};

/// How samples become messages: the frame they are in, the mode that gave
/// them (which says what they hold) and the covariance diagonals.
struct MessageSettings {
    std::string frame_id = "imu_link";
    OpMode mode = OpMode::NDOF;
    NoiseVariances variances = noiseVariances();
};

/// One sample's messages, topic by topic (names relative to the namespace).
struct SampleMessages {
    Imu imu;      ///< imu/data: orientation in east, north, up (REP 103)
    Imu imu_raw;  ///< imu/data_raw: the accelerometer and the gyroscope alone
    std::optional<MagneticField> mag;  ///< imu/mag: none in a mode without the magnetometer
    Temperature temp;  ///< imu/temp
};

/// The sample's messages, stamped `wall_time_ns` (nanoseconds since the
/// epoch). Values are exact from the chip's counts (57 counts of 100 per
/// m/s² give 0.57), in SI units (rad/s, m/s², T). An output the mode does
/// not give is no measurement: its covariance's element 0 is -1 and its
/// values are zero, or for the field the message is left out.
TARSIO_API SampleMessages sampleMessages(const BNO055::AllData& sample, std::int64_t wall_time_ns,
                                         const MessageSettings& settings);

/// Whether a producer in `mode` publishes imu/mag at all.
TARSIO_API bool publishesMagneticField(OpMode mode) noexcept;

/// The counters diagnostics compare, at one moment.
struct ChipCounters {
    std::optional<CalibrationStatus> calibration;  ///< none when the read failed
    Diagnostics bus;
    std::uint32_t refused = 0;             ///< samples the driver's checks refused
    std::uint64_t samples = 0;             ///< samples the producer took
    std::uint64_t dds_write_failures = 0;  ///< messages the transport refused
};

/// The device's counters now, with the producer's own two.
TARSIO_API ChipCounters chipCounters(BNO055& device, std::uint64_t samples, std::uint64_t dds_write_failures);

/// The name every producer's status carries.
inline constexpr const char* STATUS_NAME = "tarsio: BNO055";

/// The hardware_id of a status: the chip and where it is ("0x28 on /dev/i2c-1").
inline std::string hardwareIdAt(const std::string& where) { return "BNO055 at " + where; }

/// The chip's status over an interval of `seconds`: ERROR when no sample
/// came (the chip is lost); WARN while a calibration level is below 3, or
/// when samples were refused, the bus reconnected or the transport refused
/// messages in the interval; OK otherwise. Its values give the levels, the
/// counters, the mode and the rate against `requested_rate_hz`.
TARSIO_API DiagnosticStatus chipStatus(const ChipCounters& before, const ChipCounters& now, double seconds,
                                       OpMode mode, double requested_rate_hz, const std::string& hardware_id);

/// The array /diagnostics carries: the status, stamped `wall_time_ns`, in
/// no frame (header.frame_id empty, as diagnostics conventionally are).
TARSIO_API DiagnosticArray diagnosticArray(DiagnosticStatus status, std::int64_t wall_time_ns);

}  // namespace tarsio::ros
