// The simulated chip's calibration levels follow its motion, as the real
// chip's do: a desk calibrates the gyroscope alone, the calibration routine
// reaches 3/3/3/3, a magnetic disturbance costs the magnetometer its level,
// and a restored profile gives the system 3 with the magnetometer at 0.
// Each board has its own sensor errors, which the outputs carry until the
// chip has estimated them into the offsets block; a profile written back
// corrects a fresh board at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "stepped_clock.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/calibration_coach.hpp"
#include "tarsio/output_registers.hpp"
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
    explicit SteppedChip(std::shared_ptr<Motion> motion, const SensorErrors& errors = {}) : clock_(*chip_) {
        chip_->power_cycle();
        chip_->set_motion(std::move(motion));
        chip_->set_sensor_errors(errors);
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
    // The outputs as read, and the board's error-free values behind them.
    std::pair<BNO055::AllData, BNO055::AllData> outputs_and_truth() {
        std::uint8_t registers[45] = {};
        EXPECT_EQ(chip_->read(0x08, registers, sizeof registers), Outcome::Ok);
        return {allDataOfOutputRegisters(registers), allDataOfOutputRegisters(output_registers(chip_->truth()).data())};
    }
    std::array<std::uint8_t, 22> offsets_block() {
        set_mode(0x00);
        std::array<std::uint8_t, 22> block{};
        EXPECT_EQ(chip_->read(0x55, block.data(), block.size()), Outcome::Ok);
        return block;
    }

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

// The coach beside the calibration routine of seed 2's board, told the
// chip's levels as a program tells it, until 3/3/3/3; then 30 µT along x.
// It says so within a second of samples (50 of them), its fit does not take
// the disturbed field in, and once the field is clean again it agrees with
// the chip.
TEST(CoachOnTheChip, ADisturbanceAfterFullCalibrationIsSeenAtOnce) {
    SteppedChip routine(std::make_shared<CalibrationMotion>(2), sensor_errors_of_board(2));
    CalibrationCoach coach;
    std::int64_t samples = 0;
    const auto beside = [&](const Levels& l) {
        const BNO055::AllData data = routine.outputs_and_truth().first;
        coach.update(++samples * 20'000'000, data);
        coach.setLevels(CalibrationStatus{static_cast<std::uint8_t>(l.sys), static_cast<std::uint8_t>(l.gyro),
                                          static_cast<std::uint8_t>(l.accel), static_cast<std::uint8_t>(l.mag)});
        return l == Levels{3, 3, 3, 3};
    };
    const std::optional<milliseconds> calibrated = routine.run_until(60s, beside);
    ASSERT_TRUE(calibrated.has_value());
    routine.run_until(*calibrated + 2s, [&](const Levels& l) { return beside(l) && false; });
    ASSERT_FALSE(coach.progress().disturbed);
    const std::optional<FieldFit> before = coach.progress().field_fit;

    routine.chip().set_magnetic_disturbance(30.0, 0.0, 0.0);
    const std::int64_t added = samples;
    std::optional<std::int64_t> seen;
    routine.run_until(*calibrated + 7s, [&](const Levels& l) {
        beside(l);
        if (!seen && coach.progress().disturbed) seen = samples - added;
        return false;
    });
    ASSERT_TRUE(seen.has_value());
    EXPECT_LE(*seen, 50) << "samples until the coach said so";
    EXPECT_EQ(coach.progress().advice.rfind("heading unreliable", 0), 0u) << coach.progress().advice;
    const std::optional<FieldFit> during = coach.progress().field_fit;
    if (before && during) {
        const Vector3 a = before->center, b = during->center;
        EXPECT_LE(std::hypot(a.x - b.x, a.y - b.y, a.z - b.z), 1.0) << "the fit took the disturbed field in";
    }

    // Clean again: the coach says what the chip's level says (it stays low
    // until the board turns, as a real chip's does).
    routine.chip().set_magnetic_disturbance(0.0, 0.0, 0.0);
    routine.run_until(*calibrated + 9s, [&](const Levels& l) { return beside(l) && false; });
    EXPECT_EQ(coach.progress().disturbed, routine.read().mag < 3);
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

constexpr double PI = 3.14159265358979323846;
constexpr double G = 9.80665;

// Degrees from heading b to heading a (radians), within ±180.
double heading_error_degrees(double a, double b) {
    return std::remainder((a - b) * 180.0 / PI, 360.0);
}

std::array<double, 3> difference(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

double length(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

std::array<double, 11> values_of(const std::array<std::uint8_t, 22>& block) {
    std::array<double, 11> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[2 * i] | block[2 * i + 1] << 8));
    }
    return v;
}

TEST(SimSensorErrors, EachBoardHasItsOwnErrorsOfTheModelsSize) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const SensorErrors e = sensor_errors_of_board(seed);
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(std::abs(e.accel_offset[i]), 0.015 * G) << seed;  // tens of mg
            EXPECT_LE(std::abs(e.accel_offset[i]), 0.060 * G) << seed;
            EXPECT_LE(std::abs(e.gyro_offset[i]), 0.6) << seed;
        }
        EXPECT_LE(length(e.gyro_offset), 1.05) << seed;
        EXPECT_GE(length(e.mag_offset), 10.0) << seed;
        EXPECT_LE(length(e.mag_offset), 40.0) << seed;
    }
    EXPECT_EQ(sensor_errors_of_board(7).mag_offset, sensor_errors_of_board(7).mag_offset);
    EXPECT_NE(sensor_errors_of_board(7).mag_offset, sensor_errors_of_board(8).mag_offset);
}

TEST(SimSensorErrors, UntilCalibratedTheOutputsCarryTheBoardsErrors) {
    const SensorErrors errors = sensor_errors_of_board(5);
    SteppedChip desk(std::make_shared<DeskMotion>(5), errors);
    desk.run_until(100ms);
    const auto [out, truth] = desk.outputs_and_truth();
    const auto accel = difference(out.accel, truth.accel), mag = difference(out.mag, truth.mag);
    const auto gyro = difference(out.gyro, truth.gyro);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(accel[i], errors.accel_offset[i], 0.006);  // a count of 0.01 m/s², rounded
        EXPECT_NEAR(mag[i], errors.mag_offset[i], 0.04);
        EXPECT_NEAR(gyro[i] * 180.0 / PI, errors.gyro_offset[i], 0.04);
    }
    // The heading follows the field the magnetometer reads, hard iron and all;
    // the quaternion agrees with the Euler registers.
    EXPECT_GT(std::abs(heading_error_degrees(out.euler.z, truth.euler.z)), 2.0);
    const Vector3 from_quaternion = toEulerDegrees(out.quat);
    EXPECT_NEAR(heading_error_degrees(from_quaternion.z * PI / 180.0, out.euler.z), 0.0, 0.2);
    EXPECT_NEAR(out.gravity.z, truth.gravity.z, 1e-6);  // the tilt is the accelerometer's, not the field's
}

TEST(SimSensorErrors, AFullCalibrationHoldsTheErrorsInTheOffsetsBlockAndCorrectsTheOutputs) {
    const SensorErrors errors = sensor_errors_of_board(1);
    SteppedChip routine(std::make_shared<CalibrationMotion>(1), errors);
    ASSERT_EQ(routine.run_until(60s), (Levels{3, 3, 3, 3}));
    const auto [out, truth] = routine.outputs_and_truth();
    EXPECT_LT(std::abs(heading_error_degrees(out.euler.z, truth.euler.z)), 2.0);
    const std::array<double, 11> profile = values_of(routine.offsets_block());
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(profile[i], errors.accel_offset[i] / G * 1000.0, 15.0);  // mg
        EXPECT_NEAR(profile[3 + i] / 16.0, errors.mag_offset[i], 1.5);     // µT
        EXPECT_NEAR(profile[6 + i] / 16.0, errors.gyro_offset[i], 0.25);   // °/s
    }
    EXPECT_NEAR(profile[9], 1000.0, 30.0);       // 1 g in mg
    EXPECT_NEAR(profile[10], 44.72 * 16, 72.0);  // the field's strength in counts
}

TEST(SimSensorErrors, AWrittenProfileCorrectsAFreshBoardAtOnce) {
    const SensorErrors errors = sensor_errors_of_board(1);
    SteppedChip routine(std::make_shared<CalibrationMotion>(1), errors);
    ASSERT_EQ(routine.run_until(60s), (Levels{3, 3, 3, 3}));
    const std::array<std::uint8_t, 22> profile = routine.offsets_block();

    SteppedChip fresh(std::make_shared<DeskMotion>(1), errors);  // the same board, powered again
    fresh.run_until(100ms);
    const auto [before, truth_before] = fresh.outputs_and_truth();
    EXPECT_GT(std::abs(heading_error_degrees(before.euler.z, truth_before.euler.z)), 2.0);
    fresh.set_mode(0x00);
    ASSERT_EQ(fresh.chip().write(0x55, profile.data(), profile.size()), Outcome::Ok);
    fresh.set_mode(NDOF);
    EXPECT_EQ(fresh.read(), (Levels{3, 3, 3, 0}));
    const auto [after, truth] = fresh.outputs_and_truth();  // before the board has moved
    EXPECT_LT(std::abs(heading_error_degrees(after.euler.z, truth.euler.z)), 2.0);
    EXPECT_LT(length(difference(after.gyro, truth.gyro)) * 180.0 / PI, 0.25);
    EXPECT_EQ(fresh.offsets_block(), profile);
}

}  // namespace
}  // namespace tarsio::sim
