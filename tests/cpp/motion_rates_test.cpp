// The simulated motions turn as a hand can: their rates change at most by
// angular accelerations a hand gives, with no jump between the parts of a
// routine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tarsio/sim/calibration_motion.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace tarsio::sim {
namespace {

using namespace std::chrono_literals;

constexpr double PI = 3.14159265358979323846;
constexpr double LARGEST_ANGULAR_ACCELERATION = 50.0;  // rad/s², about what a hand gives

// The largest change of the gyroscope's rates from one 10 ms sample to the
// next over `seconds`, in rad/s²; the rates' noise adds a few rad/s².
double largest_angular_acceleration(Motion& motion, double seconds) {
    constexpr double STEP_S = 0.01;
    double largest = 0.0;
    Sample last = motion.at(0ms);
    for (int k = 1; k * STEP_S <= seconds; ++k) {
        const Sample now = motion.at(k * 10ms);
        double squared = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double change = (now.gyro[i] - last.gyro[i]) / 16.0 * PI / 180.0;  // 16 counts per °/s
            squared += change * change;
        }
        largest = std::max(largest, std::sqrt(squared) / STEP_S);
        last = now;
    }
    return largest;
}

TEST(MotionRates, EveryMotionTurnsAsAHandCan) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<Motion>()> make;
        double seconds;
    } motions[] = {
        {"desk", [] { return std::make_unique<DeskMotion>(1); }, 60.0},
        {"hand", [] { return std::make_unique<HandMotion>(1); }, 120.0},
        {"calibration", [] { return std::make_unique<CalibrationMotion>(1); }, CalibrationMotion::DURATION_S},
    };
    for (const auto& m : motions) {
        const std::unique_ptr<Motion> motion = m.make();
        const double largest = largest_angular_acceleration(*motion, m.seconds);
        std::printf("%s: largest angular acceleration %.1f rad/s²\n", m.name, largest);
        EXPECT_LT(largest, LARGEST_ANGULAR_ACCELERATION) << m.name;
    }
}

}  // namespace
}  // namespace tarsio::sim
