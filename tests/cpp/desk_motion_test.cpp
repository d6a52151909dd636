// The chip on a desk gives outputs that agree with each other and with the
// driver's conversions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "stepped_clock.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/transport.hpp"

namespace tarsio::sim {
namespace {

using namespace std::chrono_literals;

// Length of a raw three-axis reading in physical units, where lsb is counts per unit: 981 counts
// along one axis at 100 give 9.81. The components are widened to double first, because three
// squares near 32767 add up to more than an int holds.
double norm(const std::int16_t* v, double lsb) {
    return std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]) / lsb;
}

TEST(DeskMotion, OutputsAgreeWithOneAnother) {
    DeskMotion desk(7);
    for (auto t : {0s, 3s, 11s, 29s, 100s}) {
        const Sample s = desk.at(t);
        SCOPED_TRACE(t.count());
        EXPECT_NEAR(norm(s.gravity, 100.0), 9.81, 0.02);
        EXPECT_NEAR(norm(s.mag, 16.0), std::hypot(20.0, 40.0), 1.5);
        const double q = std::sqrt(double(s.quat[0]) * s.quat[0] + double(s.quat[1]) * s.quat[1] +
                                   double(s.quat[2]) * s.quat[2] + double(s.quat[3]) * s.quat[3]);
        // 16384 counts stand for 1.0, so this asks for a unit quaternion, with room for the
        // rounding of its four parts.
        EXPECT_NEAR(q / 16384.0, 1.0, 1e-3);
        for (int i = 0; i < 3; ++i) {
            // Exact equality in counts: the three outputs have to agree after rounding, not just
            // to within a count.
            EXPECT_EQ(s.accel[i] - s.gravity[i], s.linear_accel[i]);
            EXPECT_LT(std::abs(s.linear_accel[i]), 20);  // a board at rest: noise only
        }
    }
}

TEST(DeskMotion, SameSeedSameNoiseOtherSeedOther) {
    DeskMotion a(3), b(3), c(4);
    const Sample sa = a.at(2s), sb = b.at(2s), sc = c.at(2s);
    EXPECT_EQ(0, std::memcmp(sa.accel, sb.accel, sizeof sa.accel));
    // The two results are joined with |, so a difference in either vector is enough.
    EXPECT_NE(0, std::memcmp(sa.mag, sc.mag, sizeof sa.mag) | std::memcmp(sa.accel, sc.accel, sizeof sa.accel));
}

TEST(DeskMotion, DriverReadsAConsistentOrientation) {
    BNO055 imu(std::make_unique<ChipTransport>(chip_on_desk(2)));
    imu.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    const std::optional<BNO055::AllData> read = imu.getAllDataNoexcept();
    ASSERT_TRUE(read);
    const BNO055::AllData& all = *read;
    // The quaternion and the Euler angles are separate outputs; converting one and comparing it
    // with the other checks both scalings. The plain difference knows nothing of wrap-around, so
    // the angles must not straddle a full turn.
    const Vector3 degrees = toEulerDegrees(all.quat);
    constexpr float DEG = 3.14159265f / 180.0f;
    EXPECT_NEAR(degrees.z * DEG, all.euler.z, 0.01f);
    EXPECT_NEAR(degrees.x * DEG, all.euler.x, 0.01f);
    EXPECT_NEAR(degrees.y * DEG, all.euler.y, 0.01f);
    const float g = std::sqrt(all.gravity.x * all.gravity.x + all.gravity.y * all.gravity.y +
                              all.gravity.z * all.gravity.z);
    EXPECT_NEAR(g, 9.81f, 0.05f);
}

}  // namespace
}  // namespace tarsio::sim
