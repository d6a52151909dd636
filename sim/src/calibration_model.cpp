/*
 * Earns the levels of CALIB_STAT from what the board does: keeping still, resting on its faces and
 * turning through the room's field. An update runs the gyroscope, the faces and the magnetometer
 * in that order, since the faces use the still time the gyroscope step has just brought up to
 * date. Samples must come in time order. Gyroscope and face progress is only gained here, while a
 * disturbed field takes magnetometer progress away.
 */
#include "tarsio/sim/calibration_model.hpp"

#include <algorithm>
#include <cmath>

namespace tarsio::sim {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double GYRO_LSB = 16.0;    // per °/s
constexpr double ACCEL_LSB = 100.0;  // per m/s²
constexpr double MAG_LSB = 16.0;     // per µT

constexpr double STILL_RATE = 1.0;  // °/s
constexpr double GYRO_STILL_FOR[] = {0.8, 1.6, 2.5};  // seconds still for levels 1, 2, 3
constexpr double FACE_STILL_FOR = 1.5;  // seconds
constexpr double FACE_WITHIN = 20.0;    // degrees of an axis
constexpr double TURN_BEFORE_MAG = 30.0;  // degrees
constexpr double TURN_AFTER_RESTORE = 10.0;  // degrees
// With 80 cells the levels need 7, 13 and 20 of them: 6 cells make 0.075, short of 0.08.
constexpr double MAG_COVERAGE[] = {0.08, 0.16, 0.25};  // of the cells, for levels 1, 2, 3
constexpr double DISTURBED_BEYOND = 0.15;  // of the room's field strength
constexpr int BANDS = 8;  // of equal height, so of equal area
constexpr int SECTORS = 10;

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

std::array<double, 3> vector_of(const std::int16_t* counts, double lsb) {
    return {counts[0] / lsb, counts[1] / lsb, counts[2] / lsb};
}

// The unit vector along `v`; none for a zero vector.
std::optional<std::array<double, 3>> direction_of(const std::array<double, 3>& v) {
    const double length = norm(v);
    if (length == 0.0) return std::nullopt;
    return std::array<double, 3>{v[0] / length, v[1] / length, v[2] / length};
}

double degrees_between(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    // Both arguments must be unit vectors. Rounding can push the product just past 1, where acos
    // gives NaN and a perfect match would fail every comparison; hence the clamp.
    const double cosine = std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0, 1.0);
    return std::acos(cosine) * 180.0 / PI;
}

// One of 80 cells of equal area: 8 bands of equal height times 10 sectors.
std::size_t cell_of(const std::array<double, 3>& unit) {
    // The pole z = 1 computes band 8 and an angle of π computes sector 10, so both are cut to the
    // last index. The direction (1, 0, 0) lands in band 4, sector 5: cell 45.
    const int band = std::min(BANDS - 1, static_cast<int>((unit[2] + 1.0) / 2.0 * BANDS));
    const int sector = std::min(SECTORS - 1, static_cast<int>((std::atan2(unit[1], unit[0]) + PI) / (2 * PI) * SECTORS));
    return static_cast<std::size_t>(band * SECTORS + sector);
}

template <std::size_t N>
unsigned level_of(double value, const double (&thresholds)[N]) {
    // Counts the thresholds reached, equality included: 1.7 s against 0.8, 1.6 and 2.5 gives level
    // 2.
    return static_cast<unsigned>(std::count_if(std::begin(thresholds), std::end(thresholds),
                                               [value](double t) { return value >= t; }));
}

}  // namespace

void CalibrationModel::update(std::chrono::nanoseconds since_boot, const Sample& sample) {
    const double t = std::chrono::duration<double>(since_boot).count();
    update_gyroscope(t, sample);
    update_faces(t, sample);
    update_magnetometer(sample);
}

void CalibrationModel::update_gyroscope(double t, const Sample& sample) {
    if (norm(vector_of(sample.gyro, GYRO_LSB)) >= STILL_RATE) {
        // A negative value marks a moving board; the level already earned stays.
        still_since_ = -1.0;
        return;
    }
    if (still_since_ < 0) still_since_ = t;
    gyro_ = std::max(gyro_, level_of(t - still_since_, GYRO_STILL_FOR));
}

void CalibrationModel::update_faces(double t, const Sample& sample) {
    const auto gravity = direction_of(vector_of(sample.accel, ACCEL_LSB));
    if (still_since_ < 0 || t - still_since_ < FACE_STILL_FOR || !gravity) return;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        for (const double sign : {1.0, -1.0}) {
            std::array<double, 3> face{0.0, 0.0, 0.0};
            face[axis] = sign;
            // Bits run +x, -x, +y, -y, +z, -z, so a flat board reading +z sets bit 4. The axes lie
            // 90° apart, so at most one face matches within 20°.
            if (degrees_between(*gravity, face) <= FACE_WITHIN) faces_.set(axis * 2 + (sign < 0 ? 1 : 0));
        }
    }
}

void CalibrationModel::update_magnetometer(const Sample& sample) {
    const std::array<double, 3> field = vector_of(sample.mag, MAG_LSB);
    const auto direction = direction_of(field);
    if (!direction) return;
    disturbed_ = std::abs(norm(field) - ROOM_FIELD_UT) > DISTURBED_BEYOND * ROOM_FIELD_UT;
    if (disturbed_) {
        // Without a restored profile, the coverage must be gathered anew to get past level 1
        // again.
        cells_.reset();
        mag_ = std::min(mag_, 1u);
        return;
    }
    if (!first_field_) first_field_ = direction;
    const double turned = degrees_between(*first_field_, *direction);
    // first_field_ outlives a disturbance, so a restored board already turned this far is back at
    // level 3 with the first undisturbed sample.
    if (restored_ && turned >= TURN_AFTER_RESTORE) mag_ = 3;
    turned_ = turned_ || turned >= TURN_BEFORE_MAG;
    if (!turned_) return;
    cells_.set(cell_of(*direction));
    mag_ = std::max(mag_, level_of(static_cast<double>(cells_.count()) / cells_.size(), MAG_COVERAGE));
}

void CalibrationModel::restore_profile() {
    restored_ = true;
    gyro_ = 3;
    faces_.set();
    first_field_.reset();  // the board must turn from where it is now
}

std::uint8_t CalibrationModel::calib_stat() const {
    // Two faces make a level, whichever they are: five give 2, six give 3.
    const unsigned accel = std::min<unsigned>(3, static_cast<unsigned>(faces_.count()) / 2);
    const unsigned mag = disturbed_ ? std::min(mag_, 1u) : mag_;
    // The accelerometer has no say in the system level. Without a restored profile, gyroscope 3,
    // accelerometer 1 and magnetometer 2 give system 2, and the byte is 128 + 48 + 4 + 2 = 0xB6.
    const unsigned sys = restored_ ? 3 : std::min(gyro_, mag);
    return static_cast<std::uint8_t>(sys << 6 | gyro_ << 4 | accel << 2 | mag);
}

}  // namespace tarsio::sim
