/*
 * Pins down what callers may rely on in the plain data types: their values before anything is set,
 * the bytes behind the enumerations, the rule for full calibration and how the error type is
 * caught. The tests build these values directly, with no device or simulated chip, and share no
 * state. A changed default or enumerator therefore fails here without any bus traffic.
 */
#include <gtest/gtest.h>

#include "tarsio/bno055.hpp"

namespace tarsio {
namespace {

TEST(Records, DefaultsAreZeroAndQuaternionIsIdentity) {
    // A const object without an initializer compiles only if its type sets its own defaults, so
    // dropping a member's default can already break the build.
    const Vector3 v;
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
    const Quaternion q;
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_EQ(q.x + q.y + q.z, 0.0f);
    const BNO055::AllData all;
    EXPECT_EQ(all.quat.w, 1.0f);
    EXPECT_EQ(all.quat.x, 0.0f);
    EXPECT_EQ(all.temp, 0);
    EXPECT_EQ(all.gravity.z, 0.0f);
    const Diagnostics d;
    EXPECT_EQ(d.write_failures + d.read_failures + d.reconnect_attempts, 0u);
    const Offsets o;
    EXPECT_EQ(o.accel_offset_x, 0);
    EXPECT_EQ(o.mag_radius, 0);
    const BNO055::UARTConfig uart;
    EXPECT_EQ(uart.port, "/dev/ttyUSB0");
    EXPECT_EQ(uart.baud, 115200);
    EXPECT_EQ(uart.timeout, 0.1);
    EXPECT_FALSE(uart.low_latency);
}

TEST(Records, FullyCalibratedOnlyWhenAllLevelsAreThree) {
    struct Case {
        CalibrationStatus status;
        bool full;
    };
    // The levels 4 and 255 show that each one must equal 3, not merely reach it, and a single
    // lower level is enough to spoil the result.
    const Case cases[] = {
        {{3, 3, 3, 3}, true},  {{3, 3, 3, 2}, false}, {{0, 0, 0, 0}, false},
        {{2, 3, 3, 3}, false}, {{4, 3, 3, 3}, false}, {{3, 3, 3, 255}, false},
    };
    for (const Case& c : cases) {
        // The casts print the levels as numbers instead of characters.
        EXPECT_EQ(c.status.isFullyCalibrated(), c.full)
            << int(c.status.sys) << int(c.status.gyro) << int(c.status.accel) << int(c.status.mag);
    }
}

TEST(Records, EnumerationsAreTheChipBytes) {
    static_assert(sizeof(OpMode) == 1 && sizeof(AxisMapConfig) == 1 && sizeof(AxisMapSign) == 1 &&
                      sizeof(LogLevel) == 1,
                  "one byte each");
    EXPECT_EQ(static_cast<int>(OpMode::Config), 0);
    EXPECT_EQ(static_cast<int>(OpMode::AMG), 7);
    EXPECT_EQ(static_cast<int>(OpMode::NDOF), 12);
    // Both tables are indexed by placement. The remap byte takes only two values here, so it
    // cannot identify a placement alone; the sign bytes all differ.
    const std::uint8_t remap[] = {0x21, 0x24, 0x24, 0x21, 0x24, 0x21, 0x21, 0x24};
    const std::uint8_t sign[] = {0x04, 0x00, 0x06, 0x02, 0x03, 0x01, 0x07, 0x05};
    const AxisMapConfig configs[] = {AxisMapConfig::P0, AxisMapConfig::P1, AxisMapConfig::P2, AxisMapConfig::P3,
                                     AxisMapConfig::P4, AxisMapConfig::P5, AxisMapConfig::P6, AxisMapConfig::P7};
    const AxisMapSign signs[] = {AxisMapSign::P0, AxisMapSign::P1, AxisMapSign::P2, AxisMapSign::P3,
                                 AxisMapSign::P4, AxisMapSign::P5, AxisMapSign::P6, AxisMapSign::P7};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(configs[i]), remap[i]) << "P" << i;
        EXPECT_EQ(static_cast<std::uint8_t>(signs[i]), sign[i]) << "P" << i;
    }
    // An OpMode can carry a byte that names no enumerator.
    EXPECT_EQ(static_cast<std::uint8_t>(static_cast<OpMode>(0x8C)), 0x8C);
}

TEST(Records, IMUErrorIsARuntimeErrorCarryingItsMessage) {
    try {
        throw IMUError("Failed to get OPR_MODE");
    } catch (const std::runtime_error& e) {
        // Caught through the base class by reference, so the object keeps its real type and the
        // cast below can find it.
        EXPECT_STREQ(e.what(), "Failed to get OPR_MODE");
        EXPECT_NE(dynamic_cast<const IMUError*>(&e), nullptr);
    }
}

}  // namespace
}  // namespace tarsio
