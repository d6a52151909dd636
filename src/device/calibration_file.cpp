// The 22-byte calibration file, automatic loading at begin() and saving once
// the chip reports full calibration.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>

#include "os/atomic_file.hpp"
#include "bus/decode.hpp"
#include "device/impl.hpp"

namespace tarsio {
namespace {

using Impl = BNO055::Impl;
using atomic_file::ReadResult;
using atomic_file::ReplaceResult;

// A failing auto-save is reported when it starts failing, then at most this often.
constexpr std::chrono::seconds AUTO_SAVE_FAILURE_LOG_INTERVAL{60};

// The spans the data sheet gives the block's fields (section 3.6.4): the
// offsets at the widest range of their sensor in any unit (accelerometer
// ±16000 mg at 16 g, Table 3-16; magnetometer ±6400 LSB; gyroscope ±32000 LSB
// at 2000 dps, Table 3-21), the radii as given (Table 3-24). A file with a
// field beyond them was never a profile of this chip.
struct FieldSpan {
    const char* name;
    int limit;
};
constexpr FieldSpan PROFILE_SPANS[] = {
    {"accel_offset_x", 16000}, {"accel_offset_y", 16000}, {"accel_offset_z", 16000}, {"mag_offset_x", 6400},
    {"mag_offset_y", 6400},    {"mag_offset_z", 6400},    {"gyro_offset_x", 32000},  {"gyro_offset_y", 32000},
    {"gyro_offset_z", 32000},  {"accel_radius", 1000},    {"mag_radius", 960},
};
static_assert(sizeof PROFILE_SPANS / sizeof PROFILE_SPANS[0] * 2 == std::tuple_size<OffsetsBlock>::value,
              "one span per register pair");

// Why `block` is no calibration profile; empty when it can be one.
std::string implausible_field(const OffsetsBlock& block) {
    for (std::size_t i = 0; i < std::size(PROFILE_SPANS); ++i) {
        const int value = decode::int16_le(&block[2 * i]);
        const FieldSpan& span = PROFILE_SPANS[i];
        if (value < -span.limit || value > span.limit) {
            return std::string(span.name) + " " + std::to_string(value) + " is outside -" + std::to_string(span.limit) +
                   ".." + std::to_string(span.limit);
        }
    }
    return {};
}

// A path is taken whole: one with a NUL byte in it would name another file.
bool usable_path(const Impl& impl, std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return true;
    impl.fail(ErrorCode::InvalidArgument, "Calibration file path contains a NUL byte");
    return false;
}

void report_replace_failure(const Impl& impl, ReplaceResult result, const std::string& path, int error) {
    if (result == ReplaceResult::NotOpened) {
        impl.fail(ErrorCode::CalibrationFile, "Failed to open calibration file for writing: " + path, error);
    } else {
        impl.fail(ErrorCode::CalibrationFile, "Failed to write calibration file: " + path, error);
    }
}

// The result, and errno as the replacement left it.
struct Written {
    ReplaceResult result;
    int error;
};

Written write_profile(const std::string& path, const OffsetsBlock& block) {
    const ReplaceResult result = atomic_file::replace(path, block.data(), block.size());
    return Written{result, errno};
}

std::string levels_text(const CalibrationStatus& s) {
    return "sys " + std::to_string(s.sys) + ", gyro " + std::to_string(s.gyro) + ", accel " +
           std::to_string(s.accel) + ", mag " + std::to_string(s.mag);
}

// The profile is saved either way (callers rely on it); the warning tells a
// user that it may be a poor one.
void warn_if_not_calibrated(Impl& impl, const std::string& path) {
    try {
        const CalibrationStatus status = impl.getCalibrationStatus();
        if (status.isFullyCalibrated()) return;
        impl.log(LogLevel::Warning,
                 "Saving a calibration that is not complete (" + levels_text(status) + "): " + path);
    } catch (const IMUError&) {
        // Already logged; the offsets read that follows reports the bus too.
    }
}

bool fully_calibrated(Impl& impl) {
    try {
        return impl.getCalibrationStatus().isFullyCalibrated();
    } catch (const IMUError&) {
        return false;  // the read failed for good this period (already logged): not calibrated yet
    }
}

}  // namespace

bool Impl::saveCalibrationFile(std::string_view filepath) {
    if (refuseClosed()) return false;
    if (!usable_path(*this, filepath)) return false;
    const std::string path(filepath);
    warn_if_not_calibrated(*this, path);
    OffsetsBlock block{};
    if (!getSensorOffsets(block, READS_FOR_SAVE)) {
        log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
        return false;
    }
    const Written written = write_profile(path, block);
    if (written.result != ReplaceResult::Replaced) {
        report_replace_failure(*this, written.result, path, written.error);
        return false;
    }
    log(LogLevel::Info, "Successfully saved calibration to: " + path);
    return true;
}

bool Impl::loadCalibrationFile(std::string_view filepath) {
    if (refuseClosed()) return false;
    if (!usable_path(*this, filepath)) return false;
    const std::string path(filepath);
    // One byte more than a profile, so that a longer file shows.
    std::array<std::uint8_t, std::tuple_size<OffsetsBlock>::value + 1> bytes{};
    std::size_t got = 0;
    switch (atomic_file::read_regular(path, bytes.data(), bytes.size(), got)) {
        case ReadResult::NotOpened: {
            const int error = errno;  // before the message is built
            fail(ErrorCode::CalibrationFile, "Failed to open calibration file for reading: " + path, error);
            return false;
        }
        case ReadResult::NotRegular:
            fail(ErrorCode::CalibrationFile, "Calibration file is not a regular file: " + path);
            return false;
        case ReadResult::Read: break;
    }
    OffsetsBlock block{};
    if (got != block.size()) {
        fail(ErrorCode::CalibrationFile, "Invalid calibration file size (expected 22 bytes): " + path);
        return false;
    }
    std::copy(bytes.begin(), bytes.begin() + block.size(), block.begin());
    if (const std::string why = implausible_field(block); !why.empty()) {
        fail(ErrorCode::CalibrationFile, "Not a calibration profile (" + why + "): " + path);
        return false;
    }
    setSensorOffsets(block);
    log(LogLevel::Info, "Successfully loaded calibration from: " + path);
    return true;
}

void Impl::autoLoadCalibration() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        if (!auto_calibration_enabled) return;
        auto_calibration_saved = false;
        auto_calibration_pending.reset();
        auto_save_failure_logged.reset();
        ++auto_calibration_generation;
        path = auto_calibration_path;
    }
    static_cast<void>(loadCalibrationFile(path));  // begin succeeds with or without a file
}

// Runs on the AllData worker's thread, once per period. The chip is
// bracketed for its offsets once per calibration; a file that cannot be
// written is retried alone in later periods.
void Impl::autoSaveCalibration() {
    std::string path;
    std::optional<OffsetsBlock> offsets;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        if (!auto_calibration_enabled || auto_calibration_saved) return;
        path = auto_calibration_path;
        offsets = auto_calibration_pending;
        generation = auto_calibration_generation;
    }
    if (!offsets) {
        if (!fully_calibrated(*this)) return;
        log(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets...");
        OffsetsBlock block{};
        if (!getSensorOffsets(block, READS_FOR_SAVE)) {
            log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
            return;
        }
        offsets = block;
        std::lock_guard<std::mutex> lock(calibration_mutex);
        if (generation == auto_calibration_generation) auto_calibration_pending = block;
    }
    const Written written = path.find('\0') == std::string::npos ? write_profile(path, *offsets)
                                                                 : Written{ReplaceResult::NotOpened, EINVAL};
    const ReplaceResult result = written.result;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        if (generation != auto_calibration_generation) return;  // a begin came in between: start over
        if (result == ReplaceResult::Replaced) {
            auto_calibration_saved = true;
            auto_calibration_pending.reset();
            auto_save_failure_logged.reset();
        } else {
            const auto now = monotonic_now();
            report = !auto_save_failure_logged || now - *auto_save_failure_logged >= AUTO_SAVE_FAILURE_LOG_INTERVAL;
            if (report) auto_save_failure_logged = now;
        }
    }
    if (result == ReplaceResult::Replaced) {
        log(LogLevel::Info, "Successfully saved calibration to: " + path);
    } else if (report) {
        report_replace_failure(*this, result, path, written.error);
    }
}

bool BNO055::saveCalibrationFile(std::string_view filepath) { return impl_->saveCalibrationFile(filepath); }

bool BNO055::loadCalibrationFile(std::string_view filepath) { return impl_->loadCalibrationFile(filepath); }

bool BNO055::saveCalibrationProfile(std::string_view filepath, bool force) {
    Impl& impl = *impl_;
    if (impl.refuseClosed() || !usable_path(impl, filepath)) return false;
    const std::string path(filepath);
    struct stat existing {};
    if (!force && ::stat(path.c_str(), &existing) == 0) {
        std::optional<CalibrationStatus> levels;
        try {
            levels = impl.getCalibrationStatus();
        } catch (const IMUError&) {
            // Levels that cannot be read are no complete profile.
        }
        if (!levels || !levels->isFullyCalibrated()) {
            impl.fail(ErrorCode::CalibrationFile,
                      "The profile is not complete (" + (levels ? levels_text(*levels) : std::string("levels unread")) +
                          "): " + path + " keeps the profile it holds (force replaces it)");
            return false;
        }
    }
    return impl.saveCalibrationFile(filepath);
}

void BNO055::enableAutoCalibration(std::string_view filepath) {
    if (impl_->refuseClosed()) return;
    std::lock_guard<std::mutex> lock(impl_->calibration_mutex);
    impl_->auto_calibration_path = std::string(filepath);
    impl_->auto_calibration_enabled = true;
}

void BNO055::disableAutoCalibration() {
    std::lock_guard<std::mutex> lock(impl_->calibration_mutex);
    impl_->auto_calibration_enabled = false;
}

}  // namespace tarsio
