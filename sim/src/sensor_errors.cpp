/*
 * Gives a simulated board its fixed sensor offsets and leaves in each sample the part of them not
 * yet estimated. The offsets are drawn from a seed; ErrorEstimates keeps an estimate of them,
 * which follow improves as calibration levels rise and which load and block exchange with a stored
 * byte block. measured adds error minus estimate to the true register counts, so a better estimate
 * brings the readings nearer the truth. Offsets are held in m/s², °/s and µT and become counts
 * only when stored or added.
 */
#include "tarsio/sim/sensor_errors.hpp"

#include <random>

#include "motion_math.hpp"
#include "tarsio/sim/calibration_model.hpp"

namespace tarsio::sim {
namespace {

using motion::Vec;

constexpr double MG = motion::GRAVITY / 1000.0;  // m/s² per mg
constexpr double GYRO_LSB = 16.0;                // offset counts per °/s
constexpr double MAG_LSB = 16.0;                 // offset counts per µT
constexpr double ACCEL_RADIUS = 1000.0;          // 1 g in mg
// The share of each error estimated at calibration levels 0 to 3.
constexpr double ESTIMATED_SHARE[] = {0.0, 0.6, 0.9, 0.99};

// A uniform draw from [low, high), the same on every platform (the
// standard's distributions are not).
double uniform(std::mt19937& random, double low, double high) {
    // Dropping the low 8 of the 32 random bits leaves 24, so the fraction is at most 1 - 2^-24 and
    // stays below 1.
    return low + (high - low) * static_cast<double>(random() >> 8) / static_cast<double>(1u << 24);
}

// Two bits per sensor: 0x36 (00 11 01 10) gives gyro level 3, accel level 1 and mag level 2.
unsigned gyro_level(std::uint8_t calib_stat) { return calib_stat >> 4 & 3u; }
unsigned accel_level(std::uint8_t calib_stat) { return calib_stat >> 2 & 3u; }
unsigned mag_level(std::uint8_t calib_stat) { return calib_stat & 3u; }

// Low byte first, in two's complement: counts of -2 are stored as fe ff.
void put(std::array<std::uint8_t, ErrorEstimates::BLOCK_SIZE>& block, std::size_t at, double value) {
    const std::int16_t counts = motion::counts(value, 1.0);
    block[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(counts) & 0xff);
    block[at + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(counts) >> 8);
}

// The cast to a signed 16-bit type restores the sign: fe ff is 0xfffe, read as -2.
double get(const std::uint8_t* block, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(block[at] | block[at + 1] << 8));
}

// Adds the error left after the estimate, in whole counts. The sum is clamped before the cast,
// which is undefined for a double outside the 16-bit range: 32760 plus 20 stays at 32767.
void add(std::int16_t* counts, const Vec& error, const Vec& estimate, double lsb) {
    for (int i = 0; i < 3; ++i) {
        const double value = counts[i] + std::round((error[i] - estimate[i]) * lsb);
        counts[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
    }
}

Vec vector_of(const std::int16_t* counts) { return {double(counts[0]), double(counts[1]), double(counts[2])}; }

// The angle (radians, counterclockwise seen from above) by which `error`
// turns the horizontal part of the field `field`, both along the board's
// axes, for a board turned by `room_to_board` (the quaternion register).
double heading_turn(const Vec& field, const Vec& error, const motion::Quat& room_to_board) {
    const motion::Matrix r = motion::rotation(room_to_board);
    const Vec f = motion::in_board_frame(r, field);  // the transpose: board into room
    const Vec e = motion::in_board_frame(r, error);
    // The difference of two angles in [-π, π] can come near a full turn: from 170° to -170° it
    // gives -340°, the same turn as 20°.
    return std::atan2(f[1] + e[1], f[0] + e[0]) - std::atan2(f[1], f[0]);
}

}  // namespace

SensorErrors sensor_errors_of_board(std::uint32_t seed) {
    // One generator serves all the draws below, so adding or moving a draw changes the later
    // offsets of the same seed.
    std::mt19937 random(seed ^ 0x9e3779b9u);  // apart from the motions' noise of the same seed
    SensorErrors errors;
    for (double& a : errors.accel_offset) a = (random() & 1 ? 1 : -1) * uniform(random, 15.0, 60.0) * MG;
    for (double& g : errors.gyro_offset) g = uniform(random, -0.6, 0.6);
    // A uniform height z and a uniform angle around the axis give a direction uniform on the
    // sphere. With z = 0.6 the horizontal share is 0.8, so the vector's length is `strength`.
    const double z = uniform(random, -1.0, 1.0), around = uniform(random, 0.0, 2 * motion::PI);
    const double strength = uniform(random, 10.0, 40.0), across = std::sqrt(1.0 - z * z);
    errors.mag_offset = {strength * across * std::cos(around), strength * across * std::sin(around), strength * z};
    return errors;
}

void ErrorEstimates::follow(const SensorErrors& errors, std::uint8_t calib_stat) {
    const auto take = [this](std::size_t sensor, unsigned level, const Vec& error, Vec& estimate) {
        // Only a level above the stored one changes an estimate; when calib_stat falls, the better
        // estimate stays.
        if (level <= levels_[sensor]) return;
        levels_[sensor] = level;
        // At level 2 an offset of 20 µT is estimated as 18, which leaves 2 in the readings.
        for (int i = 0; i < 3; ++i) estimate[i] = error[i] * ESTIMATED_SHARE[level];
    };
    take(0, gyro_level(calib_stat), errors.gyro_offset, estimate_.gyro_offset);
    take(1, accel_level(calib_stat), errors.accel_offset, estimate_.accel_offset);
    take(2, mag_level(calib_stat), errors.mag_offset, estimate_.mag_offset);
    // A radius of 0 means not set yet, so a nonzero one from load is kept.
    if (levels_[1] > 0 && radii_[0] == 0) radii_[0] = ACCEL_RADIUS;
    if (levels_[2] > 0 && radii_[1] == 0) radii_[1] = std::round(CalibrationModel::ROOM_FIELD_UT * MAG_LSB);
}

// Reads bytes 0 to 21: accel, mag and gyro offsets of 6 bytes each, then the two radii. block
// writes the same layout, and the two must change together.
void ErrorEstimates::load(const std::uint8_t* block, std::uint8_t calib_stat) {
    for (std::size_t i = 0; i < 3; ++i) {
        estimate_.accel_offset[i] = get(block, 2 * i) * MG;
        estimate_.mag_offset[i] = get(block, 6 + 2 * i) / MAG_LSB;
        estimate_.gyro_offset[i] = get(block, 12 + 2 * i) / GYRO_LSB;
    }
    radii_ = {get(block, 18), get(block, 20)};
    // Starting from the present levels keeps the loaded offsets until a sensor climbs above its
    // level at loading.
    levels_ = {gyro_level(calib_stat), accel_level(calib_stat), mag_level(calib_stat)};
}

std::array<std::uint8_t, ErrorEstimates::BLOCK_SIZE> ErrorEstimates::block() const {
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    for (std::size_t i = 0; i < 3; ++i) {
        put(block, 2 * i, estimate_.accel_offset[i] / MG);
        put(block, 6 + 2 * i, estimate_.mag_offset[i] * MAG_LSB);
        put(block, 12 + 2 * i, estimate_.gyro_offset[i] * GYRO_LSB);
    }
    put(block, 18, radii_[0]);
    put(block, 20, radii_[1]);
    return block;
}

Sample ErrorEstimates::measured(const Sample& truth, const SensorErrors& errors, bool heading_from_field) const {
    Sample s = truth;
    add(s.accel, errors.accel_offset, estimate_.accel_offset, motion::ACCEL_LSB);
    // Linear acceleration carries the same leftover error as accel; gravity stays as in the truth.
    add(s.linear_accel, errors.accel_offset, estimate_.accel_offset, motion::ACCEL_LSB);
    add(s.gyro, errors.gyro_offset, estimate_.gyro_offset, motion::ANGLE_LSB);
    add(s.mag, errors.mag_offset, estimate_.mag_offset, motion::MAG_LSB);
    if (!heading_from_field) return s;
    Vec field_error;
    // In counts, because heading_turn adds it to the field from truth.mag, which is in counts too.
    for (int i = 0; i < 3; ++i) field_error[i] = (errors.mag_offset[i] - estimate_.mag_offset[i]) * motion::MAG_LSB;
    // The truth's quaternion as a unit one again, so that the turned one is rounded to counts once only.
    motion::Quat q{double(truth.quat[0]), double(truth.quat[1]), double(truth.quat[2]), double(truth.quat[3])};
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (norm == 0.0) return s;  // no orientation to turn
    for (double& c : q) c /= norm;
    const double turn = heading_turn(vector_of(truth.mag), field_error, q);
    const motion::Quat turned = motion::product(motion::about(2, turn), q);
    for (int i = 0; i < 4; ++i) s.quat[i] = motion::counts(turned[i], motion::QUAT_LSB);
    // fmod keeps the sign of its argument, so 720 is added to make it positive: heading 5° and
    // turn -20° give 705, then 345.
    const double heading = std::fmod(truth.euler[0] / motion::ANGLE_LSB + motion::degrees(turn) + 720.0, 360.0);
    const std::int16_t counts = motion::counts(heading, motion::ANGLE_LSB);
    // A heading just below 360° can round up to the count of 360° itself.
    s.euler[0] = counts == 360 * motion::ANGLE_LSB ? 0 : counts;  // [0, 360)
    return s;
}

}  // namespace tarsio::sim
