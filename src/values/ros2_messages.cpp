// A sample as its ROS 2 messages: what the mode gives, in SI units and the
// world frame of REP 103; what it does not give marked missing (REP 145).
#include "tarsio/ros2_messages.hpp"

#include <cmath>

#include "chip_counts.hpp"
#include "enu_rotation.hpp"

namespace tarsio::ros {
namespace {

Covariance diagonal(double x, double y, double z) { return {x, 0.0, 0.0, 0.0, y, 0.0, 0.0, 0.0, z}; }
Covariance diagonal(double v) { return diagonal(v, v, v); }
constexpr Covariance MISSING{-1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

Vector3 exact(const tarsio::Vector3& v, double per_unit, double scale = 1.0) {
    return {counts::exact(v.x, per_unit) * scale, counts::exact(v.y, per_unit) * scale,
            counts::exact(v.z, per_unit) * scale};
}

// The board's orientation in east, north, up, from the chip's counts and
// normalised; nullopt for a zero quaternion (no orientation yet).
std::optional<Quaternion> enu_orientation(const tarsio::Quaternion& chip) {
    const auto [w, x, y, z] = enu::rotated(counts::exact(chip.w, counts::QUAT_PER_UNIT),
                                           counts::exact(chip.x, counts::QUAT_PER_UNIT),
                                           counts::exact(chip.y, counts::QUAT_PER_UNIT),
                                           counts::exact(chip.z, counts::QUAT_PER_UNIT));
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    if (!(norm > 0.0)) return std::nullopt;
    return Quaternion{x / norm, y / norm, z / norm, w / norm};
}

// One output as a measurement, or zeros marked missing where the mode lacks it.
void measured(bool given, const tarsio::Vector3& value, double per_unit, double variance, Vector3& out,
              Covariance& covariance) {
    out = given ? exact(value, per_unit) : Vector3{};
    covariance = given ? diagonal(variance) : MISSING;
}

// The accelerometer and the gyroscope; no orientation.
void put_sensors(Imu& imu, const BNO055::AllData& sample, const ModeOutputs& outputs, const NoiseVariances& v) {
    imu.orientation = Quaternion{};
    imu.orientation_covariance = MISSING;
    measured(outputs.gyro, sample.gyro, counts::ANGLE_PER_RADIAN, v.angular_velocity, imu.angular_velocity,
             imu.angular_velocity_covariance);
    measured(outputs.accel, sample.accel, counts::ACCEL_PER_MS2, v.linear_acceleration, imu.linear_acceleration,
             imu.linear_acceleration_covariance);
}

}  // namespace

Time stampOf(std::int64_t wall_time_ns) noexcept {
    return {static_cast<std::int32_t>(wall_time_ns / 1000000000), static_cast<std::uint32_t>(wall_time_ns % 1000000000)};
}

bool publishesMagneticField(OpMode mode) noexcept { return modeOutputs(mode).mag; }

SampleMessages sampleMessages(const BNO055::AllData& sample, std::int64_t wall_time_ns,
                              const MessageSettings& settings) {
    const ModeOutputs outputs = modeOutputs(settings.mode);
    const NoiseVariances& v = settings.variances;
    const Header header{stampOf(wall_time_ns), settings.frame_id};
    SampleMessages messages;
    messages.imu_raw.header = header;
    put_sensors(messages.imu_raw, sample, outputs, v);
    messages.imu = messages.imu_raw;
    if (outputs.quat) {
        if (const std::optional<Quaternion> orientation = enu_orientation(sample.quat)) {
            messages.imu.orientation = *orientation;
            messages.imu.orientation_covariance = diagonal(v.orientation[0], v.orientation[1], v.orientation[2]);
        }
    }
    if (outputs.mag) {
        messages.mag = MagneticField{header, exact(sample.mag, counts::MAG_PER_UT, 1e-6), diagonal(v.magnetic_field)};
    }
    messages.temp = Temperature{header, static_cast<double>(sample.temp), v.temperature};
    return messages;
}

}  // namespace tarsio::ros
