// The bno055_ functions: argument conversion and failure policy over BNO055.
#include "tarsio/bno055.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarsio/bno055.hpp"
#include "tarsio/folding_logger.hpp"

using tarsio::BNO055;

// A handle is a driver object; the C struct is never defined.
namespace {

// Only the pointer's type changes, so a NULL handle becomes a null device. Nothing checks that the
// handle came from a create function.
BNO055* device(bno055_handle handle) { return reinterpret_cast<BNO055*>(handle); }
bno055_handle handle_of(BNO055* device) { return reinterpret_cast<bno055_handle>(device); }

// Compares size and alignment only. Two structs can agree in both and still order their fields
// differently, which is why the assertions below compare offsets too.
template <typename C, typename Cpp>
constexpr bool same_layout() {
    return sizeof(C) == sizeof(Cpp) && alignof(C) == alignof(Cpp);
}

// The to_c functions fill the C structs by position. If a field moved on one side only, values
// would land under the wrong names without an error; these checks stop the build instead.
static_assert(same_layout<bno055_vector3, tarsio::Vector3>() && offsetof(bno055_vector3, x) == offsetof(tarsio::Vector3, x) &&
                  offsetof(bno055_vector3, y) == offsetof(tarsio::Vector3, y) &&
                  offsetof(bno055_vector3, z) == offsetof(tarsio::Vector3, z),
              "Vector3 layout");
static_assert(same_layout<bno055_quaternion, tarsio::Quaternion>() &&
                  offsetof(bno055_quaternion, w) == offsetof(tarsio::Quaternion, w) &&
                  offsetof(bno055_quaternion, z) == offsetof(tarsio::Quaternion, z),
              "Quaternion layout");
static_assert(same_layout<bno055_raw_sensor_data, BNO055::RawSensorData>() &&
                  offsetof(bno055_raw_sensor_data, mag) == offsetof(BNO055::RawSensorData, mag) &&
                  offsetof(bno055_raw_sensor_data, gyro) == offsetof(BNO055::RawSensorData, gyro),
              "RawSensorData layout");
static_assert(same_layout<bno055_calibration_status, tarsio::CalibrationStatus>() &&
                  offsetof(bno055_calibration_status, gyro) == offsetof(tarsio::CalibrationStatus, gyro) &&
                  offsetof(bno055_calibration_status, mag) == offsetof(tarsio::CalibrationStatus, mag),
              "CalibrationStatus layout");
static_assert(same_layout<bno055_diagnostics, tarsio::Diagnostics>() &&
                  offsetof(bno055_diagnostics, read_failures) == offsetof(tarsio::Diagnostics, read_failures) &&
                  offsetof(bno055_diagnostics, reconnect_attempts) ==
                      offsetof(tarsio::Diagnostics, reconnect_attempts),
              "Diagnostics layout");

// Keeps the low byte only, so 0x10C becomes 0x0C and -1 becomes 0xFF. Whether the result names a
// real mode is not checked here.
tarsio::OpMode mode_of(int mode) { return static_cast<tarsio::OpMode>(static_cast<std::uint8_t>(mode & 0xFF)); }

bno055_vector3 to_c(const tarsio::Vector3& v) { return bno055_vector3{v.x, v.y, v.z}; }
bno055_quaternion to_c(const tarsio::Quaternion& q) { return bno055_quaternion{q.w, q.x, q.y, q.z}; }
bno055_raw_sensor_data to_c(const BNO055::RawSensorData& r) {
    return bno055_raw_sensor_data{to_c(r.accel), to_c(r.mag), to_c(r.gyro)};
}
// Lets read_into treat the temperature like the struct readings, since it calls to_c on whatever
// it has read.
std::int8_t to_c(std::int8_t t) { return t; }

// A refusal of this layer, kept as the device's last error.
bool refused(BNO055& d, const std::string& why) {
    // The text and code stay readable through bno055_last_error and bno055_last_error_message. The
    // constant false lets a caller refuse and return in one statement.
    d.refuse(tarsio::ErrorCode::InvalidArgument, why);
    return false;
}

constexpr const char* NO_RECORD = "The record to read into must not be NULL";
constexpr const char* NO_PATH = "A calibration file's path must not be NULL";

// Runs an operation that may throw; any exception becomes `failure`.
template <typename Result, typename Operation>
Result guarded(bno055_handle handle, Result failure, Operation operation) noexcept {
    // Without a device there is nowhere to record an error, so the failure value is all that the
    // caller gets.
    if (handle == nullptr) return failure;
    try {
        return operation(*device(handle));
    } catch (...) {
        // C callers cannot handle a C++ exception, and one leaving this noexcept function would
        // end the process. The exception is dropped here without being recorded by this layer.
        return failure;
    }
}

// Copies a reading into the caller's record only when there is one.
template <typename Out, typename Read>
bool read_into(bno055_handle handle, Out* out, Read read) {
    // The missing record is checked before the handle, and guarded then deals with a NULL handle,
    // so the refusal is recorded whenever there is a device to hold it.
    if (out == nullptr) return guarded(handle, false, [](BNO055& d) { return refused(d, NO_RECORD); });
    if (handle == nullptr) return false;
    const auto result = read(*device(handle));
    // An empty result leaves the caller's record as it was, so old values remain in it; only the
    // return value tells that they are old.
    if (!result) return false;
    *out = to_c(*result);
    return true;
}

template <typename Operation>
void guarded_void(bno055_handle handle, Operation operation) noexcept {
    // guarded must return something, so the operation is given a dummy 0 that is thrown away. A
    // caller of a void function therefore sees no difference between success, an exception and a
    // NULL handle.
    guarded(handle, 0, [&](BNO055& d) {
        operation(d);
        return 0;
    });
}

using RawCallback = BNO055::StampedCallback<BNO055::RawSensorData>;

// A reader's C callback, run on the reader's thread with a copy of the
// sample that is valid during the call; the plain form leaves out the time.
RawCallback c_reader(bno055_interrupt_callback callback, void* user) {
    // The callback and the user pointer are captured by value because the reader runs on after the
    // C call has returned. Whatever user points to must stay valid until the reader has stopped.
    return [callback, user](std::int64_t, const BNO055::RawSensorData& sample) {
        // The copy lives on the reader thread's stack; a callback that wants to keep the sample
        // must copy it before returning.
        const bno055_raw_sensor_data copy = to_c(sample);
        callback(&copy, user);
    };
}

// Overload for the stamped form. The callback's type selects between the two, which lets the start
// templates below serve both.
RawCallback c_reader(bno055_stamped_callback callback, void* user) {
    return [callback, user](std::int64_t time_ns, const BNO055::RawSensorData& sample) {
        const bno055_raw_sensor_data copy = to_c(sample);
        callback(static_cast<std::uint64_t>(time_ns), &copy, user);
    };
}

// Shared by the plain and the stamped entry points; Callback decides which c_reader overload wraps
// it.
template <typename Callback>
bool start_interrupt_reader(bno055_handle handle, const char* chip, int line, Callback callback, void* user) {
    // guarded covers only the starting of the reader. The callback runs later on another thread,
    // outside this try block, so an exception thrown there is not caught here.
    return guarded(handle, false, [&](BNO055& d) {
        // Checked now because a null function would otherwise be called only when the first sample
        // arrives, on the reader's thread.
        if (callback == nullptr) return refused(d, "A reader's callback must not be NULL");
        if (chip == nullptr) return refused(d, "A GPIO chip's name must not be NULL (\"\" names the header pins' chip)");
        return d.startStampedInterruptDrivenReading(chip, line, c_reader(callback, user));
    });
}

template <typename Callback>
bool start_raw_reader(bno055_handle handle, double rate_hz, int pacing, Callback callback, void* user) {
    return guarded(handle, false, [&](BNO055& d) {
        if (callback == nullptr) return refused(d, "A reader's callback must not be NULL");
        // C passes pacing as a plain int that can hold any number, so anything but the two named
        // values is refused before the choice below.
        if (pacing != BNO055_PACING_DELAY && pacing != BNO055_PACING_RATE) {
            return refused(d, "Pacing must be BNO055_PACING_DELAY or BNO055_PACING_RATE, not " + std::to_string(pacing));
        }
        const tarsio::Pacing chosen = pacing == BNO055_PACING_RATE ? tarsio::Pacing::Rate : tarsio::Pacing::Delay;
        // The driver takes the pacing last, after the callback, unlike the C functions, which take
        // it before.
        return d.startStampedRawAsyncReading(rate_hz, c_reader(callback, user), chosen);
    });
}

// The driver's logger that hands each message to a C callback.
tarsio::Logger c_logger(bno055_log_callback callback, void* user) {
    return [callback, user](tarsio::LogLevel level, std::string_view message) {
        // A string_view need not end in a NUL, and C needs one, so the text is copied. The pointer
        // handed over is valid only during the call.
        const std::string text(message);
        callback(static_cast<int>(level), text.c_str(), user);
    };
}

}  // namespace

extern "C" {

bno055_handle bno055_create_i2c(uint8_t address, const char* path) {
    try {
        // A NULL path selects /dev/i2c-1. The caller owns the new object and must hand it to
        // bno055_destroy.
        return handle_of(new BNO055(address, path != nullptr ? path : "/dev/i2c-1"));
    } catch (...) {
        // Covers a failed allocation as well as a throwing constructor. No device exists
        // afterwards, so there is no last error to ask for.
        return nullptr;
    }
}

bno055_handle bno055_create_uart(const char* port, int baud) {
    try {
        BNO055::UARTConfig config;
        // A NULL port keeps the default of UARTConfig, whereas the baud below is always replaced
        // by the caller's number.
        if (port != nullptr) config.port = port;
        config.baud = baud;
        return handle_of(new BNO055(config));
    } catch (...) {
        return nullptr;
    }
}

// Deleting a null pointer does nothing, so NULL is accepted. Afterwards every copy of the handle
// dangles: it must not be used or destroyed again.
void bno055_destroy(bno055_handle handle) { delete device(handle); }

bool bno055_begin(bno055_handle handle, int mode) {
    return guarded(handle, false, [&](BNO055& d) { return d.begin(mode_of(mode)); });
}

bool bno055_reset(bno055_handle handle) {
    return guarded(handle, false, [](BNO055& d) { return d.reset(); });
}

void bno055_set_mode(bno055_handle handle, int mode) {
    guarded_void(handle, [&](BNO055& d) { d.setMode(mode_of(mode)); });
}

int bno055_get_mode(bno055_handle handle) {
    // A NULL handle also gives 0, which is configuration mode in the chip's own numbering, so the
    // handle has to be checked by the caller.
    return guarded(handle, 0, [](BNO055& d) { return static_cast<int>(d.getMode()); });
}

void bno055_set_ext_crystal_use(bno055_handle handle, bool use_xtal) {
    guarded_void(handle, [&](BNO055& d) { d.setExtCrystalUse(use_xtal); });
}

void bno055_enter_suspend_mode(bno055_handle handle) {
    guarded_void(handle, [](BNO055& d) { d.enterSuspendMode(); });
}

void bno055_enter_normal_mode(bno055_handle handle) {
    guarded_void(handle, [](BNO055& d) { d.enterNormalMode(); });
}

bool bno055_get_accelerometer(bno055_handle handle, bno055_vector3* out) {
    // This and the similar getters below differ only in the driver method they name; read_into
    // does the NULL checks, the conversion and the reporting of failure.
    return read_into(handle, out, [](BNO055& d) { return d.getAccelerometerNoexcept(); });
}

bool bno055_get_magnetometer(bno055_handle handle, bno055_vector3* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getMagnetometerNoexcept(); });
}

bool bno055_get_gyroscope(bno055_handle handle, bno055_vector3* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getGyroscopeNoexcept(); });
}

bool bno055_get_euler_angles(bno055_handle handle, bno055_vector3* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getEulerAnglesNoexcept(); });
}

bool bno055_get_linear_acceleration(bno055_handle handle, bno055_vector3* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getLinearAccelerationNoexcept(); });
}

bool bno055_get_gravity(bno055_handle handle, bno055_vector3* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getGravityNoexcept(); });
}

bool bno055_get_quaternion(bno055_handle handle, bno055_quaternion* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getQuaternionNoexcept(); });
}

bool bno055_get_temperature(bno055_handle handle, int8_t* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getTemperatureNoexcept(); });
}

bool bno055_get_raw_sensor_data(bno055_handle handle, bno055_raw_sensor_data* out) {
    return read_into(handle, out, [](BNO055& d) { return d.getRawSensorDataNoexcept(); });
}

bool bno055_get_calibration_status(bno055_handle handle, bno055_calibration_status* out) {
    // The status comes back as a plain value rather than an optional, so read_into does not fit.
    // guarded turns an exception into false before the record is written.
    return guarded(handle, false, [&](BNO055& d) {
        if (out == nullptr) return refused(d, NO_RECORD);
        const tarsio::CalibrationStatus s = d.getCalibrationStatus();
        *out = bno055_calibration_status{s.sys, s.gyro, s.accel, s.mag};
        return true;
    });
}

bool bno055_is_fully_calibrated(bno055_handle handle) {
    // False does not always mean uncalibrated: a NULL handle or an exception gives it too.
    return guarded(handle, false, [](BNO055& d) { return d.getCalibrationStatus().isFullyCalibrated(); });
}

bool bno055_get_diagnostics(bno055_handle handle, bno055_diagnostics* out) {
    return guarded(handle, false, [&](BNO055& d) {
        if (out == nullptr) return refused(d, NO_RECORD);
        // The driver copies the three counters under its bus lock, so they belong to the same
        // moment. A reconnect holds that lock through its waits, so the call can block for as long
        // as one is under way.
        const tarsio::Diagnostics diagnostics = d.getDiagnostics();
        *out = bno055_diagnostics{diagnostics.write_failures, diagnostics.read_failures,
                                  diagnostics.reconnect_attempts};
        return true;
    });
}

bool bno055_set_placement(bno055_handle handle, int placement) {
    // The number is passed on unchecked, and the driver's answer is returned as it is.
    return guarded(handle, false, [&](BNO055& d) { return d.setPlacement(placement); });
}

int bno055_last_error(bno055_handle handle) {
    // A NULL handle reads as an invalid argument, not as the absence of an error.
    return guarded(handle, int{BNO055_ERROR_INVALID_ARGUMENT},
                   [](BNO055& d) { return static_cast<int>(d.lastError().code); });
}

int bno055_last_error_errno(bno055_handle handle) {
    // 0 is returned for a NULL handle as well, so it does not by itself prove that nothing failed.
    return guarded(handle, 0, [](BNO055& d) { return d.lastError().system_error; });
}

size_t bno055_last_error_message(bno055_handle handle, char* buffer, size_t size) {
    return guarded(handle, size_t{0}, [&](BNO055& d) {
        // Works on its own copy, so the length returned and the bytes copied come from the same
        // message even if another error is recorded meanwhile.
        const std::string message = d.lastError().message;
        // A NULL buffer or a size of 0 only asks for the length. The test also keeps size - 1
        // below from wrapping around.
        if (buffer != nullptr && size > 0) {
            // One byte is kept for the terminator: a 20-character message and a size of 8 give 7
            // characters and the NUL.
            const size_t kept = std::min(message.size(), size - 1);
            std::memcpy(buffer, message.data(), kept);
            buffer[kept] = '\0';
        }
        // The full length without the terminator, even when the text was cut. A result equal to or
        // above size tells the caller that it was, and that length plus one would be enough.
        return message.size();
    });
}

void bno055_clear_last_error(bno055_handle handle) {
    guarded_void(handle, [](BNO055& d) { d.clearLastError(); });
}

void bno055_close(bno055_handle handle) {
    // The driver object outlives this call, and transfers begun afterwards are turned away by its
    // closed check. The handle still has to go to bno055_destroy to free the object.
    guarded_void(handle, [](BNO055& d) { d.close(); });
}

uint32_t bno055_get_rejected_samples(bno055_handle handle) {
    // A NULL handle gives 0 too, the same as a device that has rejected nothing.
    return guarded(handle, std::uint32_t{0}, [](BNO055& d) { return d.getRejectedSamples(); });
}

void bno055_set_read_verification(bno055_handle handle, bool enabled) {
    guarded_void(handle, [&](BNO055& d) { d.setReadVerification(enabled); });
}

bool bno055_is_read_verification_active(bno055_handle handle) {
    return guarded(handle, false, [](BNO055& d) { return d.isReadVerificationActive(); });
}

bool bno055_set_reset_line(bno055_handle handle, const char* chip, int line) {
    // A NULL chip is replaced here, whereas start_interrupt_reader refuses one.
    return guarded(handle, false, [&](BNO055& d) { return d.setResetLine(chip == nullptr ? "" : chip, line); });
}

bool bno055_save_calibration_file(bno055_handle handle, const char* filepath) {
    return guarded(handle, false, [&](BNO055& d) {
        // A NULL path is recorded as a refusal and never reaches the driver. Both branches yield a
        // bool because refused returns false.
        return filepath == nullptr ? refused(d, NO_PATH) : d.saveCalibrationFile(filepath);
    });
}

bool bno055_save_calibration_profile(bno055_handle handle, const char* filepath, bool force) {
    return guarded(handle, false, [&](BNO055& d) {
        return filepath == nullptr ? refused(d, NO_PATH) : d.saveCalibrationProfile(filepath, force);
    });
}

bool bno055_load_calibration_file(bno055_handle handle, const char* filepath) {
    return guarded(handle, false, [&](BNO055& d) {
        return filepath == nullptr ? refused(d, NO_PATH) : d.loadCalibrationFile(filepath);
    });
}

void bno055_enable_auto_calibration(bno055_handle handle, const char* filepath) {
    guarded_void(handle, [&](BNO055& d) {
        if (filepath == nullptr) {
            // The function returns nothing, so the refusal shows only in the device's last error.
            // Whatever auto calibration was doing before is left unchanged.
            refused(d, NO_PATH);
            return;
        }
        d.enableAutoCalibration(filepath);
    });
}

void bno055_disable_auto_calibration(bno055_handle handle) {
    guarded_void(handle, [](BNO055& d) { d.disableAutoCalibration(); });
}

bool bno055_start_interrupt_driven_reading(bno055_handle handle, int gpio_pin, bno055_interrupt_callback callback,
                                           void* user) {
    // Goes through the on-chip variant, so the callback check and the exception handling exist
    // only once. The pin number serves as the line number on that chip.
    return bno055_start_interrupt_driven_reading_on_chip(handle, "", gpio_pin, callback, user);
}

bool bno055_start_interrupt_driven_reading_on_chip(bno055_handle handle, const char* chip, int line,
                                                   bno055_interrupt_callback callback, void* user) {
    return start_interrupt_reader(handle, chip, line, callback, user);
}

bool bno055_start_stamped_interrupt_driven_reading(bno055_handle handle, const char* chip, int line,
                                                   bno055_stamped_callback callback, void* user) {
    // The same call as in the plain variant; the callback's type alone makes the samples carry
    // their time.
    return start_interrupt_reader(handle, chip, line, callback, user);
}

void bno055_stop_interrupt_driven_reading(bno055_handle handle) {
    guarded_void(handle, [](BNO055& d) { d.stopInterruptDrivenReading(); });
}

bool bno055_start_raw_async_reading(bno055_handle handle, double rate_hz, int pacing,
                                    bno055_interrupt_callback callback, void* user) {
    return start_raw_reader(handle, rate_hz, pacing, callback, user);
}

bool bno055_start_stamped_raw_async_reading(bno055_handle handle, double rate_hz, int pacing,
                                            bno055_stamped_callback callback, void* user) {
    return start_raw_reader(handle, rate_hz, pacing, callback, user);
}

void bno055_stop_raw_async_reading(bno055_handle handle) {
    guarded_void(handle, [](BNO055& d) { d.stopRawAsyncReading(); });
}

void bno055_set_logger(bno055_handle handle, bno055_log_callback callback, void* user) {
    // A NULL callback hands the driver an empty logger instead of wrapping a null function that
    // would be called at the next message. As with the readers, user must stay valid for as long
    // as the logger is set.
    guarded_void(handle, [&](BNO055& d) { d.setLogger(callback == nullptr ? nullptr : c_logger(callback, user)); });
}

void bno055_set_folding_logger(bno055_handle handle, bno055_log_callback callback, void* user, unsigned window_ms) {
    guarded_void(handle, [&](BNO055& d) {
        // Tested before the window, so a NULL callback clears the logger whatever window_ms is, 0
        // included.
        if (callback == nullptr) {
            d.setLogger(nullptr);
            return;
        }
        if (window_ms == 0) {
            // Returning here leaves the logger set before in place.
            refused(d, "a folding window of at least 1 ms is needed, not 0 ms");
            return;
        }
        // Messages pass through the folding logger first and then through c_logger to the C
        // callback. No reference to the folding logger is kept here; its lifetime rests with the
        // logger given to the driver.
        d.setLogger(tarsio::FoldingLogger::folding(
            std::make_shared<tarsio::FoldingLogger>(c_logger(callback, user), std::chrono::milliseconds(window_ms))));
    });
}

bno055_vector3 bno055_to_euler_degrees(const bno055_quaternion* q) {
    // These two conversions take no handle, so a NULL argument cannot be recorded as an error. The
    // zero angles returned look the same as those of a real level orientation.
    if (q == nullptr) return bno055_vector3{0.0f, 0.0f, 0.0f};
    const tarsio::Quaternion copy{q->w, q->x, q->y, q->z};
    return to_c(tarsio::toEulerDegrees(copy));
}

bno055_quaternion bno055_to_enu_orientation(const bno055_quaternion* q) {
    // NULL gives the identity rotation, with w = 1, and not four zeros, which would not describe a
    // rotation at all.
    if (q == nullptr) return bno055_quaternion{1.0f, 0.0f, 0.0f, 0.0f};
    return to_c(tarsio::toEnuOrientation(tarsio::Quaternion{q->w, q->x, q->y, q->z}));
}

}  // extern "C"
