// A sample's ROS 2 messages and the chip's diagnostics, as every producer
// makes them: what each mode gives, exact values, and the status's rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarsio/ros2_messages.hpp"

namespace tarsio {
namespace {

// A sample as the driver decodes the chip's counts.
BNO055::AllData sample_of_counts() {
    // Each value is a whole count times the chip's scale, in float as the driver computes it: 57
    // counts give about 0.57 m/s², 321 counts 20.0625 µT, and 5 counts 5/16 of a degree per second
    // in radians. The rounding error in these floats is what the exact-value test relies on. The
    // quaternion is 16384 counts of 1/16384, which is exactly 1.
    BNO055::AllData a;
    a.accel = Vector3{57 * 0.01f, -3 * 0.01f, 981 * 0.01f};
    a.mag = Vector3{321 * 0.0625f, -7 * 0.0625f, -640 * 0.0625f};
    a.gyro = Vector3{5 * 0.0010908308f, -2 * 0.0010908308f, 0.0f};
    a.quat = Quaternion{16384 * 0.00006103515625f, 0.0f, 0.0f, 0.0f};  // the chip's world, unturned
    a.temp = 24;
    return a;
}

// ROS marks a quantity that an Imu message does not provide with -1 in the first element of its
// covariance.
bool missing(const ros::Covariance& c) { return c[0] == -1.0; }

// Each row gives a mode and the quantities its messages must carry. The same full sample goes in
// every time, so anything absent from the output was left out because of the mode.
TEST(Ros2Messages, EachModeGivesOnlyItsOutputs) {
    struct Case {
        OpMode mode;
        bool orientation, gyro, accel, mag;
    };
    const Case cases[] = {
        {OpMode::NDOF, true, true, true, true},      {OpMode::IMUPlus, true, true, true, false},
        {OpMode::Compass, true, false, true, true},  {OpMode::AMG, false, true, true, true},
        {OpMode::AccOnly, false, false, true, false}, {OpMode::MagOnly, false, false, false, true},
        {OpMode::GyroOnly, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(modeName(c.mode)));
        ros::MessageSettings settings;
        settings.mode = c.mode;
        // The timestamp plays no part here, so zero will do.
        const ros::SampleMessages m = ros::sampleMessages(sample_of_counts(), 0, settings);
        EXPECT_EQ(missing(m.imu.orientation_covariance), !c.orientation);
        // The raw message has no orientation in any listed mode, even when the fused message has
        // one.
        EXPECT_TRUE(missing(m.imu_raw.orientation_covariance));
        for (const ros::Imu* imu : {&m.imu, &m.imu_raw}) {
            EXPECT_EQ(missing(imu->angular_velocity_covariance), !c.gyro);
            EXPECT_EQ(missing(imu->linear_acceleration_covariance), !c.accel);
            // The sample's x rate and z acceleration are not zero, so a zero in the message shows
            // that the field was left unset and not merely marked as missing.
            EXPECT_EQ(imu->angular_velocity.x != 0.0, c.gyro);
            EXPECT_EQ(imu->linear_acceleration.z != 0.0, c.accel);
        }
        EXPECT_EQ(m.mag.has_value(), c.mag);
        // The answer that depends on the mode alone must agree with the messages really made.
        EXPECT_EQ(ros::publishesMagneticField(c.mode), c.mag);
        if (!c.orientation) {
            // A missing orientation is still the identity, a valid unit quaternion, and not four
            // zeros.
            EXPECT_EQ(m.imu.orientation.w, 1.0);
            EXPECT_EQ(m.imu.orientation.x, 0.0);
        }
    }
}

TEST(Ros2Messages, ValuesAreExactFromTheCountsInSiUnitsAndTheEnuWorld) {
    ros::MessageSettings settings;
    settings.frame_id = "board";
    // The time is in nanoseconds and is split into whole seconds and the remainder: 1700000000 s
    // and 123456789 ns.
    const ros::SampleMessages m = ros::sampleMessages(sample_of_counts(), 1700000000123456789, settings);
    EXPECT_EQ(m.imu.header.frame_id, "board");
    EXPECT_EQ(m.imu.header.stamp.sec, 1700000000);
    EXPECT_EQ(m.imu.header.stamp.nanosec, 123456789u);
    // Compared exactly, not nearly. 57 * 0.01f widened to double is not 0.57, so the conversion
    // has to get back to the count and scale it in double.
    EXPECT_EQ(m.imu.linear_acceleration.x, 0.57);
    EXPECT_EQ(m.imu.linear_acceleration.y, -0.03);
    EXPECT_EQ(m.imu.linear_acceleration.z, 9.81);
    // The chip gives 16 counts per degree per second, so 5 counts are 5 / (16 * 180 / pi), about
    // 0.00545 rad/s.
    EXPECT_EQ(m.imu.angular_velocity.x, 5 / (16.0 * 180.0 / 3.14159265358979323846));
    ASSERT_TRUE(m.mag);
    // 16 counts make a microtesla and ROS wants tesla: 321 / 16 = 20.0625 µT, or 2.00625e-5 T.
    EXPECT_EQ(m.mag->magnetic_field.x, 321 / 16.0 * 1e-6);
    EXPECT_EQ(m.temp.temperature, 24.0);
    // The chip's world (x north, y west, z up) unturned is the board facing
    // north: in east, north, up a quarter turn about z.
    EXPECT_NEAR(m.imu.orientation.z, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(m.imu.orientation.w, std::sqrt(0.5), 1e-15);
    EXPECT_EQ(m.imu.orientation.x, 0.0);
    const NoiseVariances v = noiseVariances();
    // Covariances are 3x3 matrices stored row by row, so index 4 is the y variance and index 8 the
    // z variance.
    EXPECT_EQ(m.imu.orientation_covariance[4], v.orientation[1]);
    EXPECT_EQ(m.imu.linear_acceleration_covariance[8], v.linear_acceleration);
    EXPECT_EQ(m.temp.variance, v.temperature);
}

// Makes one reading of the counters. The level applies to the system calibration alone; gyro,
// accelerometer and magnetometer stay at 3, so a case changes only what it names.
ros::ChipCounters counters(std::uint64_t samples, std::uint8_t level = 3, std::uint32_t refused = 0,
                           std::uint32_t reconnects = 0, std::uint64_t dds_failures = 0) {
    ros::ChipCounters c;
    c.calibration = CalibrationStatus{level, 3, 3, 3};
    c.bus.reconnect_attempts = reconnects;
    c.refused = refused;
    c.samples = samples;
    c.dds_write_failures = dds_failures;
    return c;
}

// The status comes from the change between two readings one second apart. Each row changes one or
// two counters against the first reading, and several complaints are joined with a semicolon.
TEST(Ros2Diagnostics, OneRuleForTheLevelAndTheMessage) {
    struct Case {
        ros::ChipCounters now;
        ros::Level level;
        std::string message;
    };
    const ros::ChipCounters before = counters(1000);
    ros::ChipCounters unreadable = counters(1100);
    // No calibration value at all, which must be reported differently from a low level.
    unreadable.calibration.reset();
    const std::vector<Case> cases = {
        {counters(1100), ros::Level::Ok, "fully calibrated"},
        {counters(1100, 1), ros::Level::Warn, "calibrating: sys 1 gyro 3 accel 3 mag 3"},
        {counters(1100, 3, 4), ros::Level::Warn, "4 samples refused"},
        {counters(1100, 2, 0, 1), ros::Level::Warn, "calibrating: sys 2 gyro 3 accel 3 mag 3; 1 reconnects"},
        {counters(1100, 3, 0, 0, 3), ros::Level::Warn, "3 DDS writes failed"},
        {unreadable, ros::Level::Warn, "calibration levels unreadable"},
        {counters(1000, 3, 0, 2), ros::Level::Error, "no samples from the chip"},
    };
    for (const Case& c : cases) {
        // Both readings are passed in, so 1100 after 1000 means 100 new samples. In the last row
        // the count stands still: that is an error, and its message leaves out the two reconnects.
        const ros::DiagnosticStatus status = ros::chipStatus(before, c.now, 1.0, OpMode::NDOF, 100.0, "BNO055 here");
        EXPECT_EQ(status.level, c.level) << c.message;
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.name, "tarsio: BNO055");
        EXPECT_EQ(status.hardware_id, "BNO055 here");
    }
}

TEST(Ros2Diagnostics, TheValuesNameTheCountersTheModeAndTheRate) {
    const ros::DiagnosticStatus status =
        ros::chipStatus(counters(1000), counters(1099), 0.99, OpMode::IMUPlus, 100.0, "BNO055");
    std::vector<std::pair<std::string, std::string>> values;
    for (const ros::KeyValue& kv : status.values) values.emplace_back(kv.key, kv.value);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"calibration sys", "3"},   {"calibration gyro", "3"},    {"calibration accel", "3"},
        {"calibration mag", "3"},   {"read failures", "0"},       {"write failures", "0"},
        {"reconnects", "0"},        {"refused samples", "0"},     {"DDS write failures", "0"},
        {"mode", "IMUPlus"},        {"rate (Hz)", "100.0"},       {"requested rate (Hz)", "100.0"},
    };
    // Compares the order of the entries as well as their keys and texts.
    EXPECT_EQ(values, expected);
    // 2500000000 ns is 2 s and 500000000 ns.
    const ros::DiagnosticArray array = ros::diagnosticArray(status, 2500000000);
    EXPECT_EQ(array.header.stamp.sec, 2);
    EXPECT_EQ(array.header.stamp.nanosec, 500000000u);
    EXPECT_EQ(array.header.frame_id, "");  // diagnostics belong to no frame
    ASSERT_EQ(array.status.size(), 1u);
    EXPECT_EQ(array.status[0].message, status.message);
}

TEST(ModeNames, EveryModeByItsNameAndBack) {
    // Every mode needs a name of its own, or the way back would give another mode.
    for (const OpMode mode : OP_MODES) EXPECT_EQ(modeNamed(modeName(mode)), mode);
    EXPECT_EQ(modeName(OpMode::NDOF_FMC_Off), "NDOF_FMC_Off");
    // Without regard to case, and as the data sheet spells them.
    const std::pair<const char*, OpMode> written[] = {{"ndof", OpMode::NDOF},          {"NDOF_FMC_OFF", OpMode::NDOF_FMC_Off},
                                                      {"IMU", OpMode::IMUPlus},        {"imuplus", OpMode::IMUPlus},
                                                      {"CONFIGMODE", OpMode::Config},  {"ACCONLY", OpMode::AccOnly}};
    for (const auto& [name, mode] : written) EXPECT_EQ(modeNamed(name), mode) << name;
    // The whole text must match: extra characters, even a trailing space, are not ignored.
    for (const char* none : {"", "ndof9", "IMU+", "NDOF "}) EXPECT_FALSE(modeNamed(none)) << none;
    // 13 is one past NDOF, the highest mode, so it has no name and gives an empty one.
    EXPECT_EQ(modeName(static_cast<OpMode>(13)), "");
}

}  // namespace
}  // namespace tarsio
