// Public C++ interface of the tarsio BNO055 driver.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarsio/export.h"

namespace tarsio {

// One three-axis output.
struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Unit quaternion, scalar part first; defaults to the identity rotation.
struct Quaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Calibration levels reported by the chip, each 0 (none) to 3 (full).
struct CalibrationStatus {
    std::uint8_t sys = 0;
    std::uint8_t gyro = 0;
    std::uint8_t accel = 0;
    std::uint8_t mag = 0;

    // True exactly when all four levels equal 3.
    TARSIO_API bool isFullyCalibrated() const;
};

// Snapshot of one device's bus failure counters.
struct Diagnostics {
    std::uint32_t write_failures = 0;
    std::uint32_t read_failures = 0;
    std::uint32_t reconnect_attempts = 0;
};

// The 22-byte calibration offsets block (registers 0x55..0x6A) as eleven values.
struct Offsets {
    std::int16_t accel_offset_x = 0;
    std::int16_t accel_offset_y = 0;
    std::int16_t accel_offset_z = 0;
    std::int16_t mag_offset_x = 0;
    std::int16_t mag_offset_y = 0;
    std::int16_t mag_offset_z = 0;
    std::int16_t gyro_offset_x = 0;
    std::int16_t gyro_offset_y = 0;
    std::int16_t gyro_offset_z = 0;
    std::int16_t accel_radius = 0;
    std::int16_t mag_radius = 0;
};

// The same offsets as the chip holds them: 22 bytes, little-endian pairs in
// the order of Offsets. This is also the calibration file's content.
using OffsetsBlock = std::array<std::uint8_t, 22>;

// Operating modes; the value is the byte written to OPR_MODE.
enum class OpMode : std::uint8_t {
    Config = 0,
    AccOnly = 1,
    MagOnly = 2,
    GyroOnly = 3,
    AccMag = 4,
    AccGyro = 5,
    MagGyro = 6,
    AMG = 7,
    IMUPlus = 8,
    Compass = 9,
    M4G = 10,
    NDOF_FMC_Off = 11,
    NDOF = 12,
};

// Mounting placements; the value is the byte written to AXIS_MAP_CONFIG.
enum class AxisMapConfig : std::uint8_t {
    P0 = 0x21,
    P1 = 0x24,
    P2 = 0x24,
    P3 = 0x21,
    P4 = 0x24,
    P5 = 0x21,
    P6 = 0x21,
    P7 = 0x24,
};

// Axis signs of the same placements; the value is the byte written to AXIS_MAP_SIGN.
enum class AxisMapSign : std::uint8_t {
    P0 = 0x04,
    P1 = 0x00,
    P2 = 0x06,
    P3 = 0x02,
    P4 = 0x03,
    P5 = 0x01,
    P6 = 0x07,
    P7 = 0x05,
};

enum class LogLevel : std::uint8_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
};

// The only exception the driver throws, from its throwing read operations.
class TARSIO_API IMUError : public std::runtime_error {
public:
    explicit IMUError(const std::string& message);
};

// A caller-supplied byte channel to the chip's registers. Every operation is
// one attempt; false counts as a failed attempt and is retried by the driver.
class TARSIO_API Transport {
public:
    virtual ~Transport();

    // Make the channel ready; called whenever the driver finds its bus closed.
    virtual bool open() = 0;
    // Release the channel; called only after a successful open.
    virtual void close() = 0;
    // Pulse the chip's reset line, if the channel has one. The driver never
    // calls it: its resets are software resets through SYS_TRIGGER.
    virtual bool hardwareReset();
    virtual bool write8(std::uint8_t reg, std::uint8_t value) = 0;
    virtual bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) = 0;
    virtual bool read8(std::uint8_t reg, std::uint8_t& value) = 0;
    virtual bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) = 0;
};

using Logger = std::function<void(LogLevel, std::string_view)>;

// How a polling reader keeps its rate. Delay: each period begins one period
// after the previous one began, measured anew each time, so late wake-ups add
// up. Rate: periods lie on a fixed grid from the start, and periods that a
// slow callback missed are skipped, not run back to back.
enum class Pacing : std::uint8_t { Delay, Rate };

// Converts a quaternion into roll (x), pitch (y) and heading (z) in degrees;
// heading lies in [0, 360).
TARSIO_API Vector3 toEulerDegrees(const Quaternion& q) noexcept;

// One BNO055 chip on an I2C bus, a serial line or a caller's transport.
// Movable, not copyable. Bus failures are retried, counted and logged;
// readings report failure by an empty optional, an IMUError or a default.
class TARSIO_API BNO055 {
public:
    // The three raw sensor outputs of one 18-byte burst.
    struct RawSensorData {
        Vector3 accel;
        Vector3 mag;
        Vector3 gyro;
    };

    // Every output of one 45-byte burst.
    struct AllData {
        Vector3 accel;
        Vector3 mag;
        Vector3 gyro;
        Vector3 euler;  // x roll, y pitch, z heading, radians
        Vector3 linear_accel;
        Vector3 gravity;
        Quaternion quat;
        std::int8_t temp = 0;
    };

    // How to reach the chip over a serial line.
    struct UARTConfig {
        std::string port = "/dev/ttyUSB0";
        std::int32_t baud = 115200;
        double timeout = 0.1;  // seconds to wait for each chunk of a reply
        bool low_latency = false;
    };

    // The private state record; opaque to callers.
    struct Impl;

    // None of the constructors touches the bus; begin() opens it.
    BNO055(std::uint8_t address, std::string_view device);
    explicit BNO055(const UARTConfig& config);
    explicit BNO055(std::unique_ptr<Transport> transport);
    ~BNO055();

    BNO055(BNO055&& other) noexcept;
    BNO055& operator=(BNO055&& other) noexcept;
    BNO055(const BNO055&) = delete;
    BNO055& operator=(const BNO055&) = delete;

    // Detects the chip, resets it and enters `mode`. False when the chip was
    // not found or did not come back from the reset.
    bool begin(OpMode mode);
    // Repeats begin() with the mode last requested through setMode().
    bool reset();

    // Logging: a callback receives (level, bare text); an empty one restores
    // lines on standard error. It may be replaced at any time, also while
    // workers run. The callback runs on the caller's and the workers' threads,
    // possibly at once, sometimes with the bus lock held: it must not call
    // back into this device (that deadlocks). An exception it throws is
    // dropped with its message.
    void setLogger(Logger logger);
    // Sends a message where the device's own messages go: for adapters, and
    // for callers who want their lines beside the driver's.
    void log(LogLevel level, std::string_view message) const;
    Diagnostics getDiagnostics() const;
    // Samples refused since construction: readings whose bytes broke an
    // invariant every genuine sample keeps (a quaternion of unit length, the
    // outputs' spans), and reads that verification could not settle.
    std::uint32_t getRejectedSamples() const;
    // With verification on, every read is repeated until two reads settle its
    // bytes (a host controller that sets bit 7 can then corrupt nothing); one
    // that does not settle within a few reads counts as a failed attempt.
    // About twice the bus traffic; off by default.
    void setReadVerification(bool enabled);
    // Names the GPIO line wired to the chip's reset input (active low), on a
    // chip named as for startInterruptDrivenReading (empty: the header pins'
    // chip). The line is held high from now until destruction; a reconnect
    // that finds the chip silent pulses it low. False, with an Error line,
    // when the line cannot be requested.
    bool setResetLine(std::string_view gpio_chip, int line);

    void setMode(OpMode mode);
    // Throws IMUError "Failed to get OPR_MODE" when the read fails.
    OpMode getMode();
    void enterSuspendMode();
    void enterNormalMode();
    void setExtCrystalUse(bool use);

    std::optional<Vector3> getAccelerometerNoexcept() noexcept;
    Vector3 getAccelerometer();
    Vector3 getAccelerometerOrDefault() noexcept;
    std::optional<Vector3> getMagnetometerNoexcept() noexcept;
    Vector3 getMagnetometer();
    Vector3 getMagnetometerOrDefault() noexcept;
    std::optional<Vector3> getGyroscopeNoexcept() noexcept;
    Vector3 getGyroscope();
    Vector3 getGyroscopeOrDefault() noexcept;
    std::optional<Vector3> getEulerAnglesNoexcept() noexcept;
    Vector3 getEulerAngles();
    Vector3 getEulerAnglesOrDefault() noexcept;
    std::optional<Vector3> getLinearAccelerationNoexcept() noexcept;
    Vector3 getLinearAcceleration();
    Vector3 getLinearAccelerationOrDefault() noexcept;
    std::optional<Vector3> getGravityNoexcept() noexcept;
    Vector3 getGravity();
    Vector3 getGravityOrDefault() noexcept;
    std::optional<Quaternion> getQuaternionNoexcept() noexcept;
    Quaternion getQuaternion();
    Quaternion getQuaternionOrDefault() noexcept;
    std::optional<std::int8_t> getTemperatureNoexcept() noexcept;
    std::int8_t getTemperature();
    std::int8_t getTemperatureOrDefault() noexcept;

    // Every output in one 45-byte transfer.
    std::optional<AllData> getAllDataNoexcept() noexcept;
    // Accelerometer, magnetometer and gyroscope in one 18-byte transfer.
    std::optional<RawSensorData> getRawSensorDataNoexcept() noexcept;
    RawSensorData getRawSensorData();

    // Throws IMUError "Failed to get calibration status" when the read fails.
    CalibrationStatus getCalibrationStatus();
    // Reads the offsets block inside a configuration-mode bracket.
    bool getSensorOffsets(OffsetsBlock& block);
    bool getSensorOffsets(Offsets& offsets);
    // Writes the offsets block inside a configuration-mode bracket; failures
    // are logged and counted, and the block is kept for reconnects either way.
    void setSensorOffsets(const OffsetsBlock& block);
    void setSensorOffsets(const Offsets& offsets);
    void setAxisRemap(AxisMapConfig config);
    void setAxisSign(AxisMapSign sign);

    // The calibration file holds the 22-byte offsets block, nothing else.
    // Saving replaces the file only once the new one is completely written.
    bool saveCalibrationFile(std::string_view filepath);
    bool loadCalibrationFile(std::string_view filepath);
    // With auto-calibration on, begin() loads the file, and the AllData
    // worker saves it once the chip reports full calibration.
    void enableAutoCalibration(std::string_view filepath);
    void disableAutoCalibration();

    // Background workers. Callbacks run on the worker's thread with no driver
    // lock held and must not throw (one that does is logged, at most once a
    // minute after the first, and the worker goes on). A callback may stop its own worker (it
    // ends once the callback returns) or destroy the device (freed by the
    // worker once the callback returns), but not restart its own worker. A
    // start while the worker runs, or with a rate that is not a positive
    // finite number, returns false and changes nothing.
    bool startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback);
    void stopAsyncReading();
    bool startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback);
    void stopRawAsyncReading();
    // The same two readers with the pacing of your choice.
    bool startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback, Pacing pacing);
    bool startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback, Pacing pacing);
    // Reads a raw burst on each wake-up by rising edges of header GPIO line
    // `gpio_pin`: through the GPIO character device of the chip that carries
    // the header pins (label "pinctrl-...", else the one with most lines), or
    // through sysfs where no character device exists. Over a caller
    // transport that is already open, every 10 ms instead.
    bool startInterruptDrivenReading(int gpio_pin, std::function<void(const RawSensorData&)> callback);
    // The same on line `line` of a chip named by path ("/dev/gpiochip4"),
    // name ("gpiochip4") or label ("pinctrl-rp1").
    bool startInterruptDrivenReading(std::string_view gpio_chip, int line,
                                     std::function<void(const RawSensorData&)> callback);
    void stopInterruptDrivenReading();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsio
