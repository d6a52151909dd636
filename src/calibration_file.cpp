// The 22-byte calibration file, automatic loading at begin() and saving once
// the chip reports full calibration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "impl.hpp"
#include "unique_fd.hpp"

namespace tarsio {
namespace {

constexpr mode_t NEW_FILE_MODE = 0644;

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A previous file keeps its permissions; a new one gets the usual 0644.
mode_t mode_for(const std::string& path) {
    struct stat existing {};
    return ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NEW_FILE_MODE;
}

// Makes the rename itself survive a power cut. The new file is in place
// either way, so a failure here changes nothing the caller could act on.
void sync_directory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) static_cast<void>(::fsync(dir.get()));
}

enum class SaveResult { Saved, NotOpened, NotWritten };

// Writes a new file beside the target and renames it over the target, so a
// failure at any point leaves a previous calibration exactly as it was.
SaveResult replace_file(const std::string& path, const OffsetsBlock& block) {
    if (path.empty()) return SaveResult::NotOpened;
    std::vector<char> temporary(path.begin(), path.end());
    const std::string suffix = ".tmp-XXXXXX";
    temporary.insert(temporary.end(), suffix.begin(), suffix.end());
    temporary.push_back('\0');
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) return SaveResult::NotOpened;
    const bool written = ::fchmod(file.get(), mode_for(path)) == 0 &&
                         write_all(file.get(), block.data(), block.size()) && ::fsync(file.get()) == 0 &&
                         file.close() && ::rename(temporary.data(), path.c_str()) == 0;
    if (!written) {
        static_cast<void>(::unlink(temporary.data()));  // best effort: it holds nothing of value
        return SaveResult::NotWritten;
    }
    sync_directory(directory_of(path));
    return SaveResult::Saved;
}

}  // namespace

bool BNO055::Impl::saveCalibrationFile(std::string_view filepath) {
    const std::string path(filepath);
    OffsetsBlock block{};
    if (!getSensorOffsets(block)) {
        log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
        return false;
    }
    switch (replace_file(path, block)) {
        case SaveResult::NotOpened:
            log(LogLevel::Error, "Failed to open calibration file for writing: " + path);
            return false;
        case SaveResult::NotWritten:
            log(LogLevel::Error, "Failed to write calibration file: " + path);
            return false;
        case SaveResult::Saved: break;
    }
    log(LogLevel::Info, "Successfully saved calibration to: " + path);
    return true;
}

bool BNO055::Impl::loadCalibrationFile(std::string_view filepath) {
    const std::string path(filepath);
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        log(LogLevel::Error, "Failed to open calibration file for reading: " + path);
        return false;
    }
    OffsetsBlock block{};
    const std::size_t got = std::fread(block.data(), 1, block.size(), file);
    // Read-only: a failing close loses nothing.
    static_cast<void>(std::fclose(file));
    if (got < block.size()) {
        log(LogLevel::Error, "Invalid calibration file size (expected 22 bytes): " + path);
        return false;
    }
    setSensorOffsets(block);
    log(LogLevel::Info, "Successfully loaded calibration from: " + path);
    return true;
}

void BNO055::Impl::autoLoadCalibration() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        if (!auto_calibration_enabled) return;
        auto_calibration_saved = false;
        path = auto_calibration_path;
    }
    static_cast<void>(loadCalibrationFile(path));  // begin succeeds with or without a file
}

// Runs on the AllData worker's thread, once per period.
void BNO055::Impl::autoSaveCalibration() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(calibration_mutex);
        if (!auto_calibration_enabled || auto_calibration_saved) return;
        path = auto_calibration_path;
    }
    bool full = false;
    try {
        full = getCalibrationStatus().isFullyCalibrated();
    } catch (const IMUError&) {
        // The read failed for good this period (already logged): not calibrated yet.
    }
    if (!full) return;
    log(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets...");
    if (!saveCalibrationFile(path)) return;
    std::lock_guard<std::mutex> lock(calibration_mutex);
    auto_calibration_saved = true;
}

bool BNO055::saveCalibrationFile(std::string_view filepath) { return impl_->saveCalibrationFile(filepath); }

bool BNO055::loadCalibrationFile(std::string_view filepath) { return impl_->loadCalibrationFile(filepath); }

void BNO055::enableAutoCalibration(std::string_view filepath) {
    std::lock_guard<std::mutex> lock(impl_->calibration_mutex);
    impl_->auto_calibration_path = std::string(filepath);
    impl_->auto_calibration_enabled = true;
}

void BNO055::disableAutoCalibration() {
    std::lock_guard<std::mutex> lock(impl_->calibration_mutex);
    impl_->auto_calibration_enabled = false;
}

}  // namespace tarsio
