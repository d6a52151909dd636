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

/// One three-axis output.
struct Vector3 {
    float x = 0.0f;  ///< first component (the unit is the reading's)
    float y = 0.0f;  ///< second component
    float z = 0.0f;  ///< third component
};

/// Unit quaternion, scalar part first; defaults to the identity rotation.
struct Quaternion {
    float w = 1.0f;  ///< scalar part
    float x = 0.0f;  ///< x of the vector part
    float y = 0.0f;  ///< y of the vector part
    float z = 0.0f;  ///< z of the vector part
};

/// Calibration levels reported by the chip, each 0 (none) to 3 (full).
struct CalibrationStatus {
    std::uint8_t sys = 0;    ///< the fusion system, which reaches 3 last
    std::uint8_t gyro = 0;   ///< the gyroscope
    std::uint8_t accel = 0;  ///< the accelerometer
    std::uint8_t mag = 0;    ///< the magnetometer

    /// True exactly when all four levels equal 3.
    TARSIO_API bool isFullyCalibrated() const;
};

/// Snapshot of one device's bus failure counters.
struct Diagnostics {
    std::uint32_t write_failures = 0;      ///< failed write attempts
    std::uint32_t read_failures = 0;       ///< failed read attempts
    std::uint32_t reconnect_attempts = 0;  ///< reconnects begun
};

/// The 22-byte calibration offsets block (registers 0x55..0x6A) as eleven values.
struct Offsets {
    std::int16_t accel_offset_x = 0;  ///< accelerometer offset, x (1 mg per count)
    std::int16_t accel_offset_y = 0;  ///< accelerometer offset, y
    std::int16_t accel_offset_z = 0;  ///< accelerometer offset, z
    std::int16_t mag_offset_x = 0;    ///< magnetometer offset, x (1/16 µT per count)
    std::int16_t mag_offset_y = 0;    ///< magnetometer offset, y
    std::int16_t mag_offset_z = 0;    ///< magnetometer offset, z
    std::int16_t gyro_offset_x = 0;   ///< gyroscope offset, x (1/16 °/s per count)
    std::int16_t gyro_offset_y = 0;   ///< gyroscope offset, y
    std::int16_t gyro_offset_z = 0;   ///< gyroscope offset, z
    std::int16_t accel_radius = 0;    ///< accelerometer radius
    std::int16_t mag_radius = 0;      ///< magnetometer radius
};

/// The same offsets as the chip holds them: 22 bytes, little-endian pairs in
/// the order of Offsets. This is also the calibration file's content.
using OffsetsBlock = std::array<std::uint8_t, 22>;

/// Operating modes; the value is the byte written to OPR_MODE.
enum class OpMode : std::uint8_t {
    Config = 0,  ///< configuration mode: settings writable, no outputs
    AccOnly = 1,  ///< accelerometer only
    MagOnly = 2,  ///< magnetometer only
    GyroOnly = 3,  ///< gyroscope only
    AccMag = 4,  ///< accelerometer and magnetometer
    AccGyro = 5,  ///< accelerometer and gyroscope
    MagGyro = 6,  ///< magnetometer and gyroscope
    AMG = 7,  ///< all three sensors, no fusion
    IMUPlus = 8,  ///< fusion of accelerometer and gyroscope (relative heading)
    Compass = 9,  ///< fusion of accelerometer and magnetometer
    M4G = 10,  ///< fusion, the magnetometer in the gyroscope's place
    NDOF_FMC_Off = 11,  ///< nine-axis fusion without fast magnetometer calibration
    NDOF = 12,  ///< nine-axis fusion
};

/// Mounting placements; the value is the byte written to AXIS_MAP_CONFIG.
enum class AxisMapConfig : std::uint8_t {
    P0 = 0x21,  ///< placement P0
    P1 = 0x24,  ///< placement P1
    P2 = 0x24,  ///< placement P2
    P3 = 0x21,  ///< placement P3
    P4 = 0x24,  ///< placement P4
    P5 = 0x21,  ///< placement P5
    P6 = 0x21,  ///< placement P6
    P7 = 0x24,  ///< placement P7
};

/// Axis signs of the same placements; the value is the byte written to AXIS_MAP_SIGN.
enum class AxisMapSign : std::uint8_t {
    P0 = 0x04,  ///< placement P0
    P1 = 0x00,  ///< placement P1
    P2 = 0x06,  ///< placement P2
    P3 = 0x02,  ///< placement P3
    P4 = 0x03,  ///< placement P4
    P5 = 0x01,  ///< placement P5
    P6 = 0x07,  ///< placement P6
    P7 = 0x05,  ///< placement P7
};

/// Why an operation failed: the last failure of a device, for programs that
/// act on it (lastError()). The numbers are those of the C interface's
/// BNO055_ERROR_ constants.
enum class ErrorCode : std::uint8_t {
    NoError = 0,          ///< no failure since construction or clearLastError()
    Closed = 1,           ///< the device was closed by close()
    BusOpen = 2,          ///< the i2c-dev node or the serial port could not be opened
    BusAddress = 3,       ///< the I2C address could not be selected: not an I2C bus, or a kernel driver holds it
    Transfer = 4,         ///< a transfer kept failing after its retries (a frame dropped, a register unwritten)
    NotDetected = 5,      ///< no BNO055 answered: another chip ID, or none
    NoBoot = 6,           ///< the chip did not come back from a reset
    InvalidArgument = 7,  ///< a mode, a rate, a path or a callback that cannot be used
    CalibrationFile = 8,  ///< a calibration file could not be opened, read or written, or holds no profile
    Gpio = 9,             ///< a GPIO chip or line could not be found, requested or driven
    RejectedSample = 10,  ///< a sample broke an invariant every genuine sample keeps, and was refused
};

/// A device's last failure: its code, the system's error number where a
/// system call failed (0 otherwise), and its message as logged.
struct LastError {
    ErrorCode code = ErrorCode::NoError;  ///< what kind of failure
    int system_error = 0;                 ///< the errno value of the failed system call, 0 when none failed
    std::string message;                  ///< the failure's message, as logged
};

/// How much a message matters.
enum class LogLevel : std::uint8_t {
    Debug = 0,    ///< detail for debugging
    Info = 1,     ///< what the driver does (bring-up, readers, recoveries)
    Warning = 2,  ///< a failed attempt that is retried, a sample refused
    Error = 3,    ///< an operation that failed for good
};

/// The only exception the driver throws, from its throwing read operations.
class TARSIO_API IMUError : public std::runtime_error {
public:
    /// An error with the failed operation's message.
    explicit IMUError(const std::string& message);
};

/// A caller-supplied byte channel to the chip's registers. Every operation is
/// one attempt; false counts as a failed attempt and is retried by the driver.
class TARSIO_API Transport {
public:
    /// Destroyed by the driver that owns it.
    virtual ~Transport();

    /// Make the channel ready; called whenever the driver finds its bus closed.
    virtual bool open() = 0;
    /// Release the channel; called only after a successful open.
    virtual void close() = 0;
    /// Pulse the chip's reset line, if the channel has one. The driver never
    /// calls it: its resets are software resets through SYS_TRIGGER.
    virtual bool hardwareReset();
    /// Writes one register.
    virtual bool write8(std::uint8_t reg, std::uint8_t value) = 0;
    /// Writes `len` registers from `reg` on.
    virtual bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) = 0;
    /// Reads one register.
    virtual bool read8(std::uint8_t reg, std::uint8_t& value) = 0;
    /// Reads `len` registers from `reg` on into `buffer`.
    virtual bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) = 0;
};

using Logger = std::function<void(LogLevel, std::string_view)>;

/// How a polling reader keeps its rate. Delay: each period begins one period
/// after the previous one began, measured anew each time, so late wake-ups add
/// up. Rate: periods lie on a fixed grid from the start, and periods that a
/// slow callback missed are skipped, not run back to back.
enum class Pacing : std::uint8_t { Delay, Rate };

/// Converts a quaternion into roll (x), pitch (y) and heading (z) in degrees;
/// heading lies in [0, 360). The angles of q taken as one turn about z, then
/// y, then x (roll within ±180°, pitch within ±90°). For the chip's quaternion
/// they are the chip's Euler angles near level (within 0.1° for roll and
/// pitch within ±2°; the two differ by about roll × pitch), and they cannot
/// agree beyond: the chip's pitch spans ±180° and its roll ±90°.
TARSIO_API Vector3 toEulerDegrees(const Quaternion& q) noexcept;

/// The chip's quaternion as ROS (REP 103) and most 3D tools take an
/// orientation: the turn of the board's axes into a world of x east, y north
/// (magnetic), z up. The chip's own quaternion turns its world, x magnetic
/// north, y west, z up, into the board's axes.
TARSIO_API Quaternion toEnuOrientation(const Quaternion& q) noexcept;

/// Variances of the outputs for covariance diagonals (REP 145), in SI units,
/// from the data sheet's noise figures and the bandwidths the fusion modes set.
struct NoiseVariances {
    double linear_acceleration = 0.0;       ///< (m/s²)², each axis
    double angular_velocity = 0.0;          ///< (rad/s)², each axis
    double magnetic_field = 0.0;            ///< T², each axis
    std::array<double, 3> orientation{};    ///< rad² of roll, pitch and heading
    double temperature = 0.0;               ///< °C²
};

/// The chip's documented noise as variances. The data sheet gives no figure
/// for the fused orientation: roll and pitch are taken as the accelerometer
/// sees gravity, the heading as the magnetometer sees a 20 µT horizontal field.
TARSIO_API NoiseVariances noiseVariances() noexcept;

/// The outputs a mode gives; the chip holds zeros in the others (and in
/// every output in Config mode). The fusion modes give the orientation
/// (euler, quat) and the split of the acceleration (linear_accel, gravity).
struct ModeOutputs {
    bool accel = false;         ///< ACC_DATA, getAccelerometer
    bool mag = false;           ///< MAG_DATA, getMagnetometer
    bool gyro = false;          ///< GYR_DATA, getGyroscope
    bool euler = false;         ///< EUL_DATA, getEulerAngles
    bool quat = false;          ///< QUA_DATA, getQuaternion
    bool linear_accel = false;  ///< LIA_DATA, getLinearAcceleration
    bool gravity = false;       ///< GRV_DATA, getGravity
    bool temp = false;          ///< TEMP, getTemperature
};

/// What `mode` gives; nothing for a byte that is no mode.
TARSIO_API ModeOutputs modeOutputs(OpMode mode) noexcept;
/// How often the mode's outputs take new values at most, in Hz, as begin()
/// configures the sensors: the fusion's output rate in the fusion modes (the
/// data sheet's Table 3-14: 100 Hz, Compass 20 Hz, M4G 50 Hz); in the others
/// the data rate of the fastest sensor the mode runs (the accelerometer's
/// 125 Hz behind its 62.5 Hz bandwidth, the gyroscope's 100 Hz behind 32 Hz,
/// the magnetometer's 10 Hz; AMG's overclocked accelerometer and gyroscope
/// 2000 Hz). 0 for Config and any byte that is no mode. Reading faster only
/// reads the same values again.
TARSIO_API double outputRateHz(OpMode mode) noexcept;
/// The operating modes, Config first, in the order of their values.
inline constexpr OpMode OP_MODES[] = {
    OpMode::Config, OpMode::AccOnly, OpMode::MagOnly, OpMode::GyroOnly, OpMode::AccMag,
    OpMode::AccGyro, OpMode::MagGyro, OpMode::AMG, OpMode::IMUPlus, OpMode::Compass,
    OpMode::M4G, OpMode::NDOF_FMC_Off, OpMode::NDOF,
};
/// The mode's name as the enumeration spells it ("NDOF", "IMUPlus"); "" for a byte that is no mode.
TARSIO_API std::string_view modeName(OpMode mode) noexcept;
/// The mode of that name, without regard to case: as modeName spells it, or
/// as the data sheet does ("NDOF_FMC_OFF", "IMU", "CONFIGMODE"); nullopt for any other.
TARSIO_API std::optional<OpMode> modeNamed(std::string_view name) noexcept;

/// One BNO055 chip on an I2C bus, a serial line or a caller's transport.
/// Movable, not copyable. Bus failures are retried, counted and logged;
/// readings report failure by an empty optional, an IMUError or a default.
class TARSIO_API BNO055 {
public:
    /// The three raw sensor outputs of one 18-byte burst.
    struct RawSensorData {
        Vector3 accel;  ///< acceleration, m/s², gravity included
        Vector3 mag;    ///< magnetic field, µT
        Vector3 gyro;   ///< angular rate, rad/s
    };

    /// Every output of one 45-byte burst.
    struct AllData {
        Vector3 accel;         ///< acceleration, m/s², gravity included
        Vector3 mag;           ///< magnetic field, µT
        Vector3 gyro;          ///< angular rate, rad/s
        Vector3 euler;         ///< x roll, y pitch, z heading, radians
        Vector3 linear_accel;  ///< acceleration without gravity, m/s²
        Vector3 gravity;       ///< gravity, m/s²
        Quaternion quat;       ///< orientation
        std::int8_t temp = 0;  ///< temperature, °C
    };

    /// How to reach the chip over a serial line.
    struct UARTConfig {
        std::string port = "/dev/ttyUSB0";  ///< the serial device
        std::int32_t baud = 115200;         ///< 115200, or 9600
        double timeout = 0.1;  ///< seconds to wait for each chunk of a reply
        bool low_latency = false;  ///< ask the serial driver for low latency
    };

    /// The private state record; opaque to callers.
    struct Impl;

    /// None of the constructors touches the bus; begin() opens it.
    /// The chip at `address` (0x28 or 0x29) on the i2c-dev node `device`.
    BNO055(std::uint8_t address, std::string_view device);
    /// The chip on a serial line.
    explicit BNO055(const UARTConfig& config);
    /// The chip behind a caller's byte channel.
    explicit BNO055(std::unique_ptr<Transport> transport);
    /// Stops every reader and closes the bus.
    ~BNO055();

    /// Takes over the other device's bus, configuration and readers.
    BNO055(BNO055&& other) noexcept;
    /// Takes over the other device's bus, configuration and readers.
    BNO055& operator=(BNO055&& other) noexcept;
    BNO055(const BNO055&) = delete;
    BNO055& operator=(const BNO055&) = delete;

    /// Detects the chip, resets it and enters `mode`. False when the chip was
    /// not found or did not come back from the reset.
    bool begin(OpMode mode);
    /// Repeats begin() with the mode last requested through setMode().
    bool reset();

    /// Logging: a callback receives (level, bare text); an empty one restores
    /// lines on standard error. It may be replaced at any time, also while
    /// workers run. The callback runs on the caller's and the workers' threads,
    /// possibly at once, sometimes with the bus lock held: it must not call
    /// back into this device (that deadlocks). An exception it throws is
    /// dropped with its message.
    void setLogger(Logger logger);
    /// Sends a message where the device's own messages go: for adapters, and
    /// for callers who want their lines beside the driver's.
    void log(LogLevel level, std::string_view message) const;
    /// A call an adapter refuses before it reaches the device (a C caller's
    /// NULL callback, a Python object that cannot be called): logged as an
    /// Error line and kept as the last error, as the device's own refusals.
    void refuse(ErrorCode code, std::string_view message) const;
    /// The failure counters since construction.
    Diagnostics getDiagnostics() const;
    /// Samples refused since construction: readings whose bytes broke an
    /// invariant every genuine sample keeps (a quaternion of unit length, the
    /// outputs' spans), and reads that verification could not settle.
    std::uint32_t getRejectedSamples() const;
    /// The device's last failure, kept until the next one or clearLastError():
    /// after a false, an empty optional or a default value, it says why; after
    /// a void setter, clear it first and look after. Readings that fail
    /// without an Error line (a dropped frame, a refused sample) set it too.
    LastError lastError() const;
    /// Forgets the last failure: lastError() reports ErrorCode::NoError until the next.
    void clearLastError();
    /// Stops every reader, closes the bus and releases the GPIO lines, as the
    /// destructor does, and keeps the object: every later operation fails at
    /// once with the Error line "the device is closed" (ErrorCode::Closed).
    /// Calling it again does nothing.
    void close();
    /// Whether close() was called.
    bool isClosed() const;
    /// With verification on, every read is repeated until two reads settle its
    /// bytes (a host controller that sets bit 7 can then corrupt nothing); one
    /// that does not settle within a few reads counts as a failed attempt.
    /// About twice the bus traffic; off by default.
    ///
    /// Unless this was called, verification turns itself on, with one Warning,
    /// on a bus shown to corrupt bytes (5 samples refused within 10 s) and stays
    /// on for the device's life; a clean bus never shows that. Calling this
    /// makes the choice the caller's for good.
    void setReadVerification(bool enabled);
    /// Whether reads are verified now, by the caller's choice or by itself.
    bool isReadVerificationActive() const;
    /// Names the GPIO line wired to the chip's reset input (active low), on a
    /// chip named as for startInterruptDrivenReading (empty: the header pins'
    /// chip). The line is held high from now until destruction; a reconnect
    /// that finds the chip silent pulses it low. False, with an Error line,
    /// when the line cannot be requested.
    bool setResetLine(std::string_view gpio_chip, int line);

    /// Switches to `mode`, checking first that the chip still holds its configuration.
    void setMode(OpMode mode);
    /// Throws IMUError "Failed to get OPR_MODE" when the read fails.
    OpMode getMode();
    /// Suspends the chip's measurements (it still answers).
    void enterSuspendMode();
    /// Wakes the chip into the mode in use before.
    void enterNormalMode();
    /// Runs the chip from the board's external crystal, or its own oscillator.
    void setExtCrystalUse(bool use);

    /// @name Readings
    /// None needs begin(): they read what the chip holds, also a chip that
    /// another program runs. A chip in Config mode (from power-on until a mode
    /// is set, or after setMode(OpMode::Config)) holds no data: its outputs
    /// read zero, the quaternion (0, 0, 0, 0) included, and the readings
    /// return them as read. When the driver knows the chip is in Config mode
    /// (it set that mode or read it), the first such reading of the device
    /// logs the Warning "the chip is in Config mode: its outputs hold no data
    /// until a mode is set (begin() or set_mode())". A reading waits while
    /// another thread changes the mode or has the chip in Config mode for a
    /// setter.
    ///@{

    /// The acceleration, m/s², gravity included; empty when the frame was lost or refused.
    std::optional<Vector3> getAccelerometerNoexcept() noexcept;
    /// The acceleration, m/s², gravity included; throws IMUError when it could not be read.
    Vector3 getAccelerometer();
    /// The acceleration, m/s², gravity included, or a default value when it could not be read.
    Vector3 getAccelerometerOrDefault() noexcept;
    /// The magnetic field, µT; empty when the frame was lost or refused.
    std::optional<Vector3> getMagnetometerNoexcept() noexcept;
    /// The magnetic field, µT; throws IMUError when it could not be read.
    Vector3 getMagnetometer();
    /// The magnetic field, µT, or a default value when it could not be read.
    Vector3 getMagnetometerOrDefault() noexcept;
    /// The angular rate, rad/s; empty when the frame was lost or refused.
    std::optional<Vector3> getGyroscopeNoexcept() noexcept;
    /// The angular rate, rad/s; throws IMUError when it could not be read.
    Vector3 getGyroscope();
    /// The angular rate, rad/s, or a default value when it could not be read.
    Vector3 getGyroscopeOrDefault() noexcept;
    /// The chip's Euler angles in radians: x roll (±π/2), y pitch (±π), z heading (0 to 2π); empty when the frame was lost or refused.
    std::optional<Vector3> getEulerAnglesNoexcept() noexcept;
    /// The chip's Euler angles in radians: x roll (±π/2), y pitch (±π), z heading (0 to 2π); throws IMUError when it could not be read.
    Vector3 getEulerAngles();
    /// The chip's Euler angles in radians: x roll (±π/2), y pitch (±π), z heading (0 to 2π), or a default value when it could not be read.
    Vector3 getEulerAnglesOrDefault() noexcept;
    /// The acceleration without gravity, m/s²; empty when the frame was lost or refused.
    std::optional<Vector3> getLinearAccelerationNoexcept() noexcept;
    /// The acceleration without gravity, m/s²; throws IMUError when it could not be read.
    Vector3 getLinearAcceleration();
    /// The acceleration without gravity, m/s², or a default value when it could not be read.
    Vector3 getLinearAccelerationOrDefault() noexcept;
    /// The gravity, m/s²; empty when the frame was lost or refused.
    std::optional<Vector3> getGravityNoexcept() noexcept;
    /// The gravity, m/s²; throws IMUError when it could not be read.
    Vector3 getGravity();
    /// The gravity, m/s², or a default value when it could not be read.
    Vector3 getGravityOrDefault() noexcept;
    /// The orientation as a unit quaternion; empty when the frame was lost or refused.
    std::optional<Quaternion> getQuaternionNoexcept() noexcept;
    /// The orientation as a unit quaternion; throws IMUError when it could not be read.
    Quaternion getQuaternion();
    /// The orientation as a unit quaternion, or a default value when it could not be read.
    Quaternion getQuaternionOrDefault() noexcept;
    /// The temperature, °C; empty when the frame was lost or refused.
    std::optional<std::int8_t> getTemperatureNoexcept() noexcept;
    /// The temperature, °C; throws IMUError when it could not be read.
    std::int8_t getTemperature();
    /// The temperature, °C, or a default value when it could not be read.
    std::int8_t getTemperatureOrDefault() noexcept;

    /// Every output in one 45-byte transfer.
    std::optional<AllData> getAllDataNoexcept() noexcept;
    /// Accelerometer, magnetometer and gyroscope in one 18-byte transfer.
    std::optional<RawSensorData> getRawSensorDataNoexcept() noexcept;
    /// The 18-byte burst; throws IMUError when it could not be read.
    RawSensorData getRawSensorData();
    ///@}

    /// Throws IMUError "Failed to get calibration status" when the read fails.
    CalibrationStatus getCalibrationStatus();
    /// Reads the offsets block inside a configuration-mode bracket.
    bool getSensorOffsets(OffsetsBlock& block);
    /// The offsets block as eleven values.
    bool getSensorOffsets(Offsets& offsets);
    /// Writes the offsets block inside a configuration-mode bracket; failures
    /// are logged and counted, and the block is kept for reconnects either way.
    void setSensorOffsets(const OffsetsBlock& block);
    /// Writes eleven offset values, as the block above.
    void setSensorOffsets(const Offsets& offsets);
    /// Sets the axis remap of a placement (in a configuration-mode bracket); kept for reconnects.
    void setAxisRemap(AxisMapConfig config);
    /// Sets the axis signs of a placement; kept for reconnects.
    void setAxisSign(AxisMapSign sign);
    /// Sets mounting placement P`placement` (0 to 7): its remap and its signs
    /// in one configuration-mode bracket, so that no read, and no other
    /// placement set at the same time, falls between the two; kept for
    /// reconnects. False, with an Error line, for a number outside 0 to 7, a
    /// closed device or a write that failed.
    bool setPlacement(int placement);

    /// The calibration file holds the 22-byte offsets block, nothing else.
    /// Saving replaces the file only once the new one is completely written.
    bool saveCalibrationFile(std::string_view filepath);
    /// Saves as saveCalibrationFile does, but a profile that is not complete
    /// (a level below 3, or levels that cannot be read) never replaces a file
    /// that exists, unless `force`: a 22-byte file holds no levels, so any
    /// file there may be a good profile. False, with the reason as the last
    /// error, when it kept the file or the save failed.
    bool saveCalibrationProfile(std::string_view filepath, bool force);
    /// Writes the file's 22 bytes to the chip's offsets; false, with one Error
    /// line and the chip untouched, for a missing or special file, one of
    /// another size, or one with a field outside the span the data sheet gives
    /// it (no chip saved such a profile).
    bool loadCalibrationFile(std::string_view filepath);
    /// With auto-calibration on, begin() loads the file, and the AllData
    /// worker saves it once the chip reports full calibration.
    void enableAutoCalibration(std::string_view filepath);
    /// Turns automatic load and save off.
    void disableAutoCalibration();

    /// Background workers. Callbacks run on the worker's thread with no driver
    /// lock held and must not throw (one that does is logged, at most once a
    /// minute after the first, and the worker goes on). A callback may stop its own worker (it
    /// ends once the callback returns) or destroy the device (freed by the
    /// worker once the callback returns), but not restart its own worker.
    /// Called from any reader's callback, a stop or close() does not wait for
    /// the threads it stops, so callbacks that stop each other cannot
    /// deadlock; a later start, stop or the destructor collects them. A
    /// start while the worker runs, or with a rate that is not a positive
    /// finite number, returns false and changes nothing.
    bool startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback);
    /// Stops the AllData reader and waits for its thread.
    void stopAsyncReading();
    /// Starts the raw reader: the 18-byte burst at `rate_hz`.
    bool startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback);
    /// Stops the raw reader and waits for its thread.
    void stopRawAsyncReading();
    /// The same two readers with the pacing of your choice.
    bool startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback, Pacing pacing);
    /// The raw reader with the pacing of your choice.
    bool startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback, Pacing pacing);
    /// Reads a raw burst on each wake-up by rising edges of header GPIO line
    /// `gpio_pin`: through the GPIO character device of the chip that carries
    /// the header pins (label "pinctrl-...", else the one with most lines), or
    /// through sysfs where no character device exists. Over a caller
    /// transport that is already open, every 10 ms instead.
    bool startInterruptDrivenReading(int gpio_pin, std::function<void(const RawSensorData&)> callback);
    /// The same on line `line` of a chip named by path ("/dev/gpiochip4"),
    /// name ("gpiochip4") or label ("pinctrl-rp1").
    bool startInterruptDrivenReading(std::string_view gpio_chip, int line,
                                     std::function<void(const RawSensorData&)> callback);
    /// Stops the interrupt reader, releases its line and waits for its thread.
    void stopInterruptDrivenReading();

    /// A reader's callback that also gets the time its sample's transfer
    /// completed, in nanoseconds of the monotonic clock (CLOCK_MONOTONIC, the
    /// clock of Python's time.monotonic_ns()).
    template <typename Sample>
    using StampedCallback = std::function<void(std::int64_t time_ns, const Sample& sample)>;
    /// The AllData reader with stamped samples; stopped by stopAsyncReading().
    bool startStampedAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing = Pacing::Delay);
    /// The raw reader with stamped samples; stopped by stopRawAsyncReading().
    bool startStampedRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback,
                                     Pacing pacing = Pacing::Delay);
    /// Names one successful start of a polling reader, so that its owner can
    /// stop it without ending a reader someone else started since.
    using ReaderStart = std::uint64_t;
    /// startStampedAsyncReading that also sets `*started` to the start it
    /// made; a refused start leaves it alone.
    bool startStampedAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing,
                                  ReaderStart* started);
    /// Stops the AllData reader only while the start `started` runs it.
    void stopAsyncReading(ReaderStart started);
    /// startStampedRawAsyncReading that also sets `*started` to the start it made.
    bool startStampedRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback, Pacing pacing,
                                     ReaderStart* started);
    /// Stops the raw reader only while the start `started` runs it.
    void stopRawAsyncReading(ReaderStart started);
    /// The interrupt reader with stamped samples, on a chip named as above
    /// (empty: the header pins' chip); stopped by stopInterruptDrivenReading().
    bool startStampedInterruptDrivenReading(std::string_view gpio_chip, int line,
                                            StampedCallback<RawSensorData> callback);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsio
