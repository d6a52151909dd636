// The orientation's conventions as the simulated chip keeps them and the
// driver's conversions read them: a compass heading that grows clockwise,
// roll and pitch that grow turning clockwise seen from their axis, a
// quaternion that turns the room (x magnetic north, y west, z up) into the
// board, and where to_euler_degrees agrees with the Euler registers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace tarsio::sim {
namespace {

using namespace std::chrono_literals;
using Quat = std::array<double, 4>;
using Vec = std::array<double, 3>;

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;

Quat quat_of(const Sample& s) {
    return {s.quat[0] / 16384.0, s.quat[1] / 16384.0, s.quat[2] / 16384.0, s.quat[3] / 16384.0};
}

Quat product(const Quat& a, const Quat& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

Quat conjugate(const Quat& q) { return {q[0], -q[1], -q[2], -q[3]}; }

// q v q*: with the chip's quaternion, a room vector seen from the board.
Vec turned(const Quat& q, const Vec& v) {
    const Quat r = product(product(q, {0.0, v[0], v[1], v[2]}), conjugate(q));
    return {r[1], r[2], r[3]};
}

Quat about(int axis, double degrees) {
    Quat q{std::cos(degrees * DEG / 2), 0.0, 0.0, 0.0};
    q[1 + axis] = std::sin(degrees * DEG / 2);
    return q;
}

// The quaternion the chip gives with these Euler registers (degrees): the
// room turned into the board, Rz(heading) Rx(roll) Ry(pitch).
Quat chip_quaternion(double heading, double roll, double pitch) {
    return product(product(about(2, heading), about(0, roll)), about(1, pitch));
}

// The angle from a to b in (-180, 180].
double difference(double a, double b) { return std::remainder(b - a, 360.0); }

TEST(OrientationConventions, HeadingIsTheCompassBearingOfTheBoardsXAxisAndGrowsClockwise) {
    DeskMotion desk(4);
    for (auto t : {0s, 5s, 10s, 17s, 30s}) {
        SCOPED_TRACE(t.count());
        const Sample s = desk.at(t);
        const Quat q = quat_of(s);
        const Vec x_in_room = turned(conjugate(q), {1.0, 0.0, 0.0});
        const double bearing = std::atan2(-x_in_room[1], x_in_room[0]) / DEG;  // clockwise from north; y is west
        EXPECT_NEAR(difference(s.euler[0] / 16.0, bearing), 0.0, 1.0);
        // The room's up and field, seen from the board, are what it measures.
        const Vec up = turned(q, {0.0, 0.0, 9.80665}), field = turned(q, {20.0, 0.0, -40.0});
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(s.gravity[i] / 100.0, up[i], 0.02);
            EXPECT_NEAR(s.mag[i] / 16.0, field[i], 1.5);
        }
    }
    // Near t = 0 the heading grows fastest: a clockwise turn seen from above,
    // which the gyroscope measures as a negative rate about z.
    const double heading_rate = (desk.at(1s).euler[0] - desk.at(0ms).euler[0]) / 16.0 / 1.0;
    EXPECT_GT(heading_rate, 0.2);
    EXPECT_NEAR(desk.at(500ms).gyro[2] / 16.0, -heading_rate, 0.2);
}

// Single turns from level, clockwise seen from the positive end of the axis:
// the angle of that axis grows, and gravity leans as the turn says.
TEST(OrientationConventions, EachAngleGrowsTurningClockwiseAboutItsAxis) {
    struct Case {
        const char* name;
        Vec euler;       // heading, roll, pitch
        Vec board_up;    // the room's up seen from the board
    };
    const double s = std::sin(20 * DEG), c = std::cos(20 * DEG);
    const Case cases[] = {
        {"heading", {20, 0, 0}, {0, 0, 1}},
        {"roll lowers the y end", {0, 20, 0}, {0, -s, c}},
        {"pitch raises the x end", {0, 0, 20}, {s, 0, c}},
    };
    for (const Case& k : cases) {
        const Quat q = chip_quaternion(k.euler[0], k.euler[1], k.euler[2]);
        const Vec up = turned(q, {0, 0, 1});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(up[i], k.board_up[i], 1e-9) << k.name;
        const Vector3 read = toEulerDegrees(Quaternion{float(q[0]), float(q[1]), float(q[2]), float(q[3])});
        EXPECT_NEAR(read.z, k.euler[0], 1e-3) << k.name;
        EXPECT_NEAR(read.x, k.euler[1], 1e-3) << k.name;
        EXPECT_NEAR(read.y, k.euler[2], 1e-3) << k.name;
    }
}

// The hand-turned board's registers and quaternion name one orientation by
// that sequence, everywhere in the chip's spans.
TEST(OrientationConventions, RegistersAndQuaternionNameOneOrientationEverywhere) {
    HandMotion hand(2);
    for (int step = 0; step < 6000; ++step) {
        const Sample s = hand.at(step * 100ms);
        const Quat named = chip_quaternion(s.euler[0] / 16.0, s.euler[1] / 16.0, s.euler[2] / 16.0);
        const Quat q = quat_of(s);
        double dot = 0;
        for (int i = 0; i < 4; ++i) dot += named[i] * q[i];
        ASSERT_GT(std::abs(dot), 0.9999) << "step " << step;
    }
}

// Near level the driver's conversion and the chip's registers agree: the two
// sequences differ by terms of roll times pitch. Counts as the chip rounds them.
TEST(OrientationConventions, ToEulerDegreesAgreesWithTheRegistersNearLevel) {
    double worst = 0;
    for (int heading = 0; heading < 360; heading += 7) {
        for (double roll = -2; roll <= 2; roll += 0.5) {
            for (double pitch = -2; pitch <= 2; pitch += 0.5) {
                const Quat q = chip_quaternion(heading, roll, pitch);
                Quaternion counts{};
                float* component[] = {&counts.w, &counts.x, &counts.y, &counts.z};
                for (int i = 0; i < 4; ++i) *component[i] = float(std::round(q[i] * 16384.0) / 16384.0);
                const Vector3 read = toEulerDegrees(counts);
                const auto register_value = [](double angle) { return std::round(angle * 16.0) / 16.0; };
                worst = std::max({worst, std::abs(difference(register_value(heading), read.z)),
                                  std::abs(read.x - register_value(roll)), std::abs(read.y - register_value(pitch))});
            }
        }
    }
    EXPECT_LT(worst, 0.1);
}

// Where they cannot: to_euler_degrees keeps its pitch within ±90°, so a chip
// pitch beyond shows there as a roll of 180° with the heading turned round.
TEST(OrientationConventions, APitchBeyondNinetyDegreesIsRolledOverInToEulerDegrees) {
    const Quat q = chip_quaternion(30, 0, 120);
    const Vector3 read = toEulerDegrees(Quaternion{float(q[0]), float(q[1]), float(q[2]), float(q[3])});
    EXPECT_NEAR(std::abs(read.x), 180.0, 1e-3);
    EXPECT_NEAR(read.y, 60.0, 1e-3);
    EXPECT_NEAR(read.z, 210.0, 1e-3);
}

// For ROS the board's axes turn into east, north, up: what the board
// measures, turned by toEnuOrientation, is the room's gravity and field there.
TEST(OrientationConventions, EnuOrientationTurnsTheBoardIntoEastNorthUp) {
    HandMotion hand(8);
    for (int step = 0; step < 600; ++step) {
        const Sample s = hand.at(step * 1s);
        const Quaternion q = toEnuOrientation(Quaternion{s.quat[0] / 16384.0f, s.quat[1] / 16384.0f,
                                                         s.quat[2] / 16384.0f, s.quat[3] / 16384.0f});
        const Quat enu{q.w, q.x, q.y, q.z};
        const Vec up = turned(enu, {s.gravity[0] / 100.0, s.gravity[1] / 100.0, s.gravity[2] / 100.0});
        const Vec field = turned(enu, {s.mag[0] / 16.0, s.mag[1] / 16.0, s.mag[2] / 16.0});
        const Vec want_up{0, 0, 9.80665}, want_field{0, 20, -40};  // the field points north and down
        for (int i = 0; i < 3; ++i) {
            ASSERT_NEAR(up[i], want_up[i], 0.03) << "step " << step;
            ASSERT_NEAR(field[i], want_field[i], 1.5) << "step " << step;
        }
    }
    const Quaternion east = toEnuOrientation(Quaternion{1, 0, 0, 0});  // x to magnetic north: a quarter turn
    EXPECT_NEAR(east.w, std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(east.z, std::sqrt(0.5), 1e-6);
}

}  // namespace
}  // namespace tarsio::sim
