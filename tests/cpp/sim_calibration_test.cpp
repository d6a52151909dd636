// The simulated chip's calibration levels follow its motion, as the real
// chip's do: a desk calibrates the gyroscope alone, the calibration routine
// reaches 3/3/3/3, a magnetic disturbance costs the magnetometer its level,
// and a restored profile gives the system 3 with the magnetometer at 0.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "stepped_clock.hpp"
#include "tarsio/sim/calibration_motion.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace tarsio::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr std::uint8_t OPR_MODE = 0x3D;
constexpr std::uint8_t CALIB_STAT = 0x35;
constexpr std::uint8_t NDOF = 0x0C;

struct Levels {
    unsigned sys, gyro, accel, mag;
    bool operator==(const Levels& o) const { return sys == o.sys && gyro == o.gyro && accel == o.accel && mag == o.mag; }
};
Levels levels(unsigned stat) { return {stat >> 6u, (stat >> 4u) & 3u, (stat >> 2u) & 3u, stat & 3u}; }

std::ostream& operator<<(std::ostream& out, const Levels& l) {
    return out << "sys " << l.sys << " gyro " << l.gyro << " accel " << l.accel << " mag " << l.mag;
}

// A chip in NDOF on a clock the test steps, read every 20 ms as a reader would.
class SteppedChip {
public:
    explicit SteppedChip(std::shared_ptr<Motion> motion) : clock_(*chip_) {
        chip_->power_cycle();
        chip_->set_motion(std::move(motion));
        set_mode(NDOF);
    }
    void set_mode(std::uint8_t mode) { EXPECT_EQ(chip_->write(OPR_MODE, &mode, 1), Outcome::Ok); }
    // The levels at `until`, read every 20 ms on the way; `reached(levels)`
    // says when to stop early, with the time it happened.
    template <typename Reached>
    std::optional<milliseconds> run_until(milliseconds until, Reached reached) {
        for (; now_ <= until; now_ += 20ms) {
            clock_.at(now_);
            if (reached(read())) return now_;
        }
        return std::nullopt;
    }
    Levels run_until(milliseconds until) {
        run_until(until, [](const Levels&) { return false; });
        return read();
    }
    Levels read() {
        std::uint8_t stat = 0;
        EXPECT_EQ(chip_->read(CALIB_STAT, &stat, 1), Outcome::Ok);
        return levels(stat);
    }
    Chip& chip() { return *chip_; }

private:
    std::shared_ptr<Chip> chip_ = std::make_shared<Chip>(Timing{0ms, 0ms, 0ms});
    test::SteppedClock clock_;
    milliseconds now_{0};
};

TEST(SimCalibration, ADeskCalibratesTheGyroscopeAloneAfreshAtEachBoot) {
    SteppedChip desk(std::make_shared<DeskMotion>(3));
    EXPECT_EQ(desk.read(), (Levels{0, 0, 0, 0}));
    const auto gyro = desk.run_until(60s, [](const Levels& l) { return l.gyro == 3; });
    ASSERT_TRUE(gyro.has_value());
    EXPECT_GE(*gyro, 2s);  // still for about 2.5 s
    EXPECT_LE(*gyro, 3s);
    EXPECT_EQ(desk.run_until(60s), (Levels{0, 3, 0, 0}));  // one face is no accelerometer level
    desk.chip().power_cycle();
    desk.set_mode(NDOF);
    EXPECT_EQ(desk.read(), (Levels{0, 0, 0, 0}));
}

TEST(SimCalibration, TheRoutineReachesFullCalibrationInAMinuteWithTheSystemLast) {
    SteppedChip routine(std::make_shared<CalibrationMotion>(1));
    Levels previous = routine.read();
    const auto full = routine.run_until(milliseconds(60s), [&](const Levels& now) {
        EXPECT_GE(now.gyro, previous.gyro);
        EXPECT_GE(now.accel, previous.accel);
        EXPECT_GE(now.mag, previous.mag);
        EXPECT_TRUE(now.sys < 3 || (now.gyro == 3 && now.mag == 3)) << now;
        previous = now;
        return now == Levels{3, 3, 3, 3};
    });
    ASSERT_TRUE(full.has_value()) << previous;
    EXPECT_GE(*full, 20s);  // the six faces alone take that long
}

TEST(SimCalibration, TheMagnetometerWaitsForATurnAndRisesWithCoverage) {
    SteppedChip hand(std::make_shared<HandMotion>(2));
    const auto first = hand.run_until(60s, [](const Levels& l) { return l.mag > 0; });
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, 1s);  // a turn of 30° comes first, at the hand's 20 s per turn
    EXPECT_EQ(hand.run_until(60s).mag, 3u);
    EXPECT_EQ(hand.read().gyro, 0u);  // never still
}

TEST(SimCalibration, AMagneticDisturbanceCostsTheMagnetometerItsLevel) {
    SteppedChip routine(std::make_shared<CalibrationMotion>(1));
    ASSERT_EQ(routine.run_until(60s), (Levels{3, 3, 3, 3}));
    routine.chip().set_magnetic_disturbance(0.0, 0.0, 30.0);  // a magnet under the board: the field half as strong
    const Levels disturbed = routine.run_until(61s);
    EXPECT_LE(disturbed.mag, 1u);
    EXPECT_LE(disturbed.sys, 1u);
    routine.chip().set_magnetic_disturbance(0.0, 0.0, 0.0);
    EXPECT_LE(routine.run_until(62s).mag, 1u);  // still now: nothing to calibrate it again
}

TEST(SimCalibration, ARestoredProfileGivesTheSystemThreeAndTheMagnetometerZeroUntilTheBoardTurns) {
    SteppedChip hand(std::make_shared<HandMotion>(4));
    hand.set_mode(0x00);
    std::uint8_t profile[22] = {};
    for (std::uint8_t i = 0; i < 22; ++i) profile[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(hand.chip().write(0x55, profile, sizeof profile), Outcome::Ok);
    hand.set_mode(NDOF);
    EXPECT_EQ(hand.read(), (Levels{3, 3, 3, 0}));
    const auto mag = hand.run_until(10s, [](const Levels& l) { return l.mag == 3; });
    ASSERT_TRUE(mag.has_value());  // about 10° of turning
    EXPECT_GE(*mag, 200ms);
}

}  // namespace
}  // namespace tarsio::sim
