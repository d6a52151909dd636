// The board turned by hand: every orientation comes by, the outputs agree
// with one another, and the Euler registers keep the chip's spans (that they
// name the quaternion's orientation is an orientation convention).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "stepped_clock.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace tarsio::sim {
namespace {

using namespace std::chrono_literals;

double norm(const std::int16_t* v, int n, double lsb) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum) / lsb;
}

TEST(HandMotion, OutputsAgreeAndTheEulerRegistersKeepTheirSpans) {
    HandMotion hand(3);
    double heading_low = 360, heading_high = 0, pitch_low = 180, pitch_high = -180, roll_low = 90, roll_high = -90;
    for (int step = 0; step < 60000; ++step) {  // 600 s
        const Sample s = hand.at(step * 10ms);
        SCOPED_TRACE(step);
        EXPECT_NEAR(norm(s.gravity, 3, 100.0), 9.81, 0.02);
        EXPECT_NEAR(norm(s.quat, 4, 16384.0), 1.0, 1e-3);
        EXPECT_NEAR(norm(s.mag, 3, 16.0), std::hypot(20.0, 40.0), 2.5);  // 0.3 µT of noise per axis
        for (int i = 0; i < 3; ++i) EXPECT_EQ(s.accel[i] - s.gravity[i], s.linear_accel[i]);
        const double heading = s.euler[0] / 16.0, roll = s.euler[1] / 16.0, pitch = s.euler[2] / 16.0;
        ASSERT_GE(heading, 0.0);
        ASSERT_LE(heading, 360.0);
        ASSERT_LE(std::abs(roll), 90.0);
        ASSERT_LE(std::abs(pitch), 180.0);
        heading_low = std::min(heading_low, heading), heading_high = std::max(heading_high, heading);
        roll_low = std::min(roll_low, roll), roll_high = std::max(roll_high, roll);
        pitch_low = std::min(pitch_low, pitch), pitch_high = std::max(pitch_high, pitch);
    }
    // Every orientation comes by: the angles sweep their whole spans.
    EXPECT_LT(heading_low, 10.0);
    EXPECT_GT(heading_high, 350.0);
    EXPECT_LT(roll_low, -80.0);
    EXPECT_GT(roll_high, 80.0);
    EXPECT_LT(pitch_low, -170.0);
    EXPECT_GT(pitch_high, 170.0);
}

// The gyroscope measures the turn: over 200 ms the orientation turns by the
// rate at the middle of the interval times its length.
TEST(HandMotion, RatesMatchTheTurnBetweenSamples) {
    HandMotion hand(5);
    for (auto t : {1s, 7s, 13s, 40s}) {
        SCOPED_TRACE(t.count());
        const Sample a = hand.at(t), middle = hand.at(t + 100ms), b = hand.at(t + 200ms);
        const double dps = norm(middle.gyro, 3, 16.0);
        double dot = 0;
        for (int i = 0; i < 4; ++i) dot += double(a.quat[i]) * b.quat[i] / (16384.0 * 16384.0);
        const double turned = 2 * std::acos(std::min(1.0, std::abs(dot))) * 180.0 / 3.14159265358979323846;
        EXPECT_NEAR(dps * 0.2, turned, 0.15);
        EXPECT_GT(dps, 10.0);  // in motion, unlike the desk
    }
}

TEST(HandMotion, ChipInHandTurns) {
    auto chip = chip_in_hand(1);
    test::SteppedClock clock(*chip);
    clock.at(6s);  // booted by then
    const std::uint8_t ndof = 0x0C;
    ASSERT_EQ(chip->write(0x3D, &ndof, 1), Outcome::Ok);
    clock.at(7s);
    std::uint8_t bytes[6] = {}, stat = 0;
    ASSERT_EQ(chip->read(0x14, bytes, sizeof bytes), Outcome::Ok);
    ASSERT_EQ(chip->read(0x35, &stat, 1), Outcome::Ok);
    const std::int16_t gyro[3] = {static_cast<std::int16_t>(bytes[0] | bytes[1] << 8),
                                  static_cast<std::int16_t>(bytes[2] | bytes[3] << 8),
                                  static_cast<std::int16_t>(bytes[4] | bytes[5] << 8)};
    EXPECT_GT(norm(gyro, 3, 16.0), 10.0);
    EXPECT_EQ(stat & 0x30, 0x00);  // never still: no gyroscope level
}

}  // namespace
}  // namespace tarsio::sim
