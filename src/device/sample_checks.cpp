#include "device/sample_checks.hpp"

#include <string>

#include "bus/decode.hpp"
#include "device/impl.hpp"
#include "bus/registers.hpp"

namespace tarsio {
namespace {

// Counts per unit with UNIT_SEL 0, which the driver always writes.
constexpr int ACCEL_PER_MS2 = 100;
constexpr int MAG_PER_UT = 16;
constexpr int ANGLE_PER_DEGREE = 16;  // also per °/s
constexpr int QUAT_ONE = 1 << 14;
constexpr double STANDARD_GRAVITY = 9.80665;

constexpr std::int16_t counts(double value, int per_unit) {
    return static_cast<std::int16_t>(value * per_unit + (value < 0 ? -0.5 : 0.5));
}

// The inclusive span of each value of one output.
struct Span {
    std::uint8_t reg;
    std::uint8_t values;
    std::int16_t low[4];
    std::int16_t high[4];
};

// A bit-7 flip in a value's high byte moves a small positive value below
// -28000 counts, so the spans catch it however wide they are: each is set
// where no genuine reading can reach.
constexpr std::int16_t ACCEL_LIMIT = counts(8 * STANDARD_GRAVITY, ACCEL_PER_MS2);  // twice the 4 g range
constexpr std::int16_t MAG_XY_LIMIT = counts(1700, MAG_PER_UT);  // ±1300 µT range, hard-iron offsets of 400 µT
constexpr std::int16_t MAG_Z_LIMIT = INT16_MAX;                  // ±2500 µT is beyond the 16-bit span
constexpr std::int16_t GYRO_LIMIT = counts(2020, ANGLE_PER_DEGREE);  // ±2000 °/s range, 20 °/s of offset
constexpr std::int16_t GRAVITY_LIMIT = counts(STANDARD_GRAVITY + 0.5, ACCEL_PER_MS2);

constexpr Span SPANS[] = {
    {reg::ACC_DATA, 3, {-ACCEL_LIMIT, -ACCEL_LIMIT, -ACCEL_LIMIT}, {ACCEL_LIMIT, ACCEL_LIMIT, ACCEL_LIMIT}},
    {reg::MAG_DATA, 3, {-MAG_XY_LIMIT, -MAG_XY_LIMIT, -MAG_Z_LIMIT}, {MAG_XY_LIMIT, MAG_XY_LIMIT, MAG_Z_LIMIT}},
    {reg::GYR_DATA, 3, {-GYRO_LIMIT, -GYRO_LIMIT, -GYRO_LIMIT}, {GYRO_LIMIT, GYRO_LIMIT, GYRO_LIMIT}},
    // Heading 0° to 360°, roll ±90°, pitch ±180°, in either orientation format.
    {reg::EUL_DATA, 3, {0, -90 * ANGLE_PER_DEGREE, -180 * ANGLE_PER_DEGREE},
     {360 * ANGLE_PER_DEGREE, 90 * ANGLE_PER_DEGREE, 180 * ANGLE_PER_DEGREE}},
    {reg::QUA_DATA, 4, {-QUAT_ONE, -QUAT_ONE, -QUAT_ONE, -QUAT_ONE}, {QUAT_ONE, QUAT_ONE, QUAT_ONE, QUAT_ONE}},
    {reg::LIA_DATA, 3, {-ACCEL_LIMIT, -ACCEL_LIMIT, -ACCEL_LIMIT}, {ACCEL_LIMIT, ACCEL_LIMIT, ACCEL_LIMIT}},
    {reg::GRV_DATA, 3, {-GRAVITY_LIMIT, -GRAVITY_LIMIT, -GRAVITY_LIMIT}, {GRAVITY_LIMIT, GRAVITY_LIMIT, GRAVITY_LIMIT}},
};

// The operating range of -40 °C to 85 °C, with 10 °C to spare either side.
constexpr int TEMP_LOW = -50;
constexpr int TEMP_HIGH = 95;

// The squared length of a fusion output must lie within these, in counts².
// Quaternion: rounding to 14 bits moves |q| by at most 1 count; 16 counts
// (0.001) leave room for the fusion's own fixed-point arithmetic. Gravity:
// the fusion's gravity vector is g along the estimated vertical, rounded
// to 0.01 m/s² per axis; 0.5 m/s² leaves room for the gravity the firmware
// assumes and its filtering, while a flip that adds 1.28 m/s² to the
// largest axis (at least 5.7 m/s²) moves |g| by more.
struct Length {
    std::uint8_t reg;
    std::uint8_t values;
    std::int64_t low_squared;
    std::int64_t high_squared;
};

constexpr std::int64_t squared(std::int64_t v) { return v * v; }
constexpr std::int64_t QUAT_TOLERANCE = 16;
constexpr std::int64_t GRAVITY_TOLERANCE = counts(0.5, ACCEL_PER_MS2);
constexpr std::int64_t GRAVITY = counts(STANDARD_GRAVITY, ACCEL_PER_MS2);

constexpr Length FUSION_LENGTHS[] = {
    {reg::QUA_DATA, 4, squared(QUAT_ONE - QUAT_TOLERANCE), squared(QUAT_ONE + QUAT_TOLERANCE)},
    {reg::GRV_DATA, 3, squared(GRAVITY - GRAVITY_TOLERANCE), squared(GRAVITY + GRAVITY_TOLERANCE)},
};

bool is_fusion(OpMode mode) { return mode >= OpMode::IMUPlus && mode <= OpMode::NDOF; }

bool covers(std::uint8_t reg, std::size_t len, std::uint8_t output, std::size_t output_len) {
    return output >= reg && output + output_len <= reg + len;
}

bool within_spans(const Span& span, const std::uint8_t* bytes) {
    for (int i = 0; i < span.values; ++i) {
        const std::int16_t v = decode::int16_le(bytes + 2 * i);
        if (v < span.low[i] || v > span.high[i]) return false;
    }
    return true;
}

// An all-zero vector is left to the configuration watch: a fusion that has
// not started yet, or a chip at its reset values, reads like that.
bool plausible_length(const Length& length, const std::uint8_t* bytes) {
    std::int64_t sum = 0;
    for (int i = 0; i < length.values; ++i) sum += squared(decode::int16_le(bytes + 2 * i));
    return sum == 0 || (sum >= length.low_squared && sum <= length.high_squared);
}

}  // namespace

bool sample_consistent(OpMode mode, std::uint8_t reg, const std::uint8_t* bytes, std::size_t len) noexcept {
    for (const Span& span : SPANS) {
        if (covers(reg, len, span.reg, 2u * span.values) && !within_spans(span, bytes + (span.reg - reg))) {
            return false;
        }
    }
    if (is_fusion(mode)) {
        for (const Length& length : FUSION_LENGTHS) {
            if (covers(reg, len, length.reg, 2u * length.values) && !plausible_length(length, bytes + (length.reg - reg))) {
                return false;
            }
        }
    }
    if (covers(reg, len, reg::TEMP, 1)) {
        const int temp = static_cast<std::int8_t>(bytes[reg::TEMP - reg]);
        if (temp < TEMP_LOW || temp > TEMP_HIGH) return false;
    }
    return true;
}

RefusalVerdict RefusalWatch::refused(MonotonicClock::time_point now) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    RefusalVerdict verdict;
    // Refusal k sits at k % CORRUPTS_AFTER: the oldest of the last
    // CORRUPTS_AFTER, this one included, is number total_ + 1 - CORRUPTS_AFTER.
    if (total_ + 1 >= CORRUPTS_AFTER) {
        verdict.bus_corrupts = now - recent_[(total_ + 1) % CORRUPTS_AFTER] < CORRUPTS_WINDOW;
    }
    recent_[total_ % CORRUPTS_AFTER] = now;
    ++total_;
    if (in_window_ == 0 || now - window_start_ >= WINDOW) {
        window_start_ = now;
        in_window_ = 0;
    }
    if (++in_window_ < WARN_AFTER) return verdict;
    if (warned_at_ && now - *warned_at_ < WINDOW) return verdict;
    warned_at_ = now;
    verdict.warn = true;
    return verdict;
}

void BNO055::Impl::refuseSample() noexcept {
    noteFailure(ErrorCode::RejectedSample, "a sample broke an invariant every genuine sample keeps; refused");
    const RefusalVerdict verdict = refusals.refused(monotonic_now());
    if (verdict.bus_corrupts && !read_verification_chosen && !read_verification.exchange(true)) {
        log(LogLevel::Warning,
            "BNO055: " + std::to_string(RefusalWatch::CORRUPTS_AFTER) + " samples within " +
                std::to_string(RefusalWatch::CORRUPTS_WINDOW.count()) +
                " s held bytes no chip sends: this bus corrupts bytes. Reads are verified from now on (each one "
                "confirmed by another, about twice the bus traffic); setReadVerification(false) turns that off");
    }
    if (!verdict.warn) return;
    log(LogLevel::Warning,
        "BNO055: " + std::to_string(RefusalWatch::WARN_AFTER) +
            " samples within a minute held bytes no chip sends, and were dropped. The I2C controller may "
            "mishandle the chip's clock stretching (Raspberry Pi boards do): lower the bus clock "
            "(dtparam=i2c_arm_baudrate=10000 in config.txt), use the i2c-gpio overlay or the serial line" +
            std::string(read_verification ? "" : ", or turn on verified reads"));
}

bool BNO055::Impl::keepsInvariants(std::uint8_t reg, const std::uint8_t* bytes, std::size_t len) noexcept {
    if (sample_consistent(current_mode, reg, bytes, len)) return true;
    refuseSample();
    return false;
}

std::uint32_t BNO055::getRejectedSamples() const { return impl_->refusals.total(); }

std::uint32_t RefusalWatch::total() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

}  // namespace tarsio
