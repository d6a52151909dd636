/* Flat C interface of the tarsio BNO055 driver, usable from C11 and C++.
 *
 * A handle is one driver object. Functions given a null handle (or a null
 * required pointer) do nothing and return their failure value. Reading
 * functions write their out-record only on success. Nothing here throws.
 */
#ifndef TARSIO_BNO055_H
#define TARSIO_BNO055_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarsio/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bno055_device* bno055_handle;

/** Three components; the unit is the reading's. */
typedef struct bno055_vector3 {
    float x;  /**< first component */
    float y;  /**< second component */
    float z;  /**< third component */
} bno055_vector3;

/** A unit quaternion, scalar part first. */
typedef struct bno055_quaternion {
    float w;  /**< scalar part */
    float x;  /**< x of the vector part */
    float y;  /**< y of the vector part */
    float z;  /**< z of the vector part */
} bno055_quaternion;

/** The three raw sensor outputs of one 18-byte burst. */
typedef struct bno055_raw_sensor_data {
    bno055_vector3 accel;  /**< acceleration, m/s², gravity included */
    bno055_vector3 mag;  /**< magnetic field, µT */
    bno055_vector3 gyro;  /**< angular rate, rad/s */
} bno055_raw_sensor_data;

/** Calibration levels, each 0 (none) to 3 (full). */
typedef struct bno055_calibration_status {
    uint8_t sys;  /**< the fusion system */
    uint8_t gyro;  /**< the gyroscope */
    uint8_t accel;  /**< the accelerometer */
    uint8_t mag;  /**< the magnetometer */
} bno055_calibration_status;

/** Failed attempts and reconnects since the handle was made. */
typedef struct bno055_diagnostics {
    uint32_t write_failures;  /**< failed write attempts */
    uint32_t read_failures;  /**< failed read attempts */
    uint32_t reconnect_attempts;  /**< reconnects begun */
} bno055_diagnostics;

/** Runs on the driver's interrupt worker thread; `sample` is valid only until
 * it returns. It may stop its reader (the reader ends after it returns) or
 * destroy its handle (freed once it returns). */
typedef void (*bno055_interrupt_callback)(const bno055_raw_sensor_data* sample, void* user);

/** The chip at `address` on an i2c-dev node; a null device means
 * "/dev/i2c-1". Nothing is opened until bno055_begin. Null on failure. */
TARSIO_API bno055_handle bno055_create_i2c(uint8_t address, const char* device);
/** The chip on a serial line in UART mode; a null port means "/dev/ttyUSB0".
 * Only 9600 selects 9600 baud; any other value gives 115200. Nothing is
 * opened until bno055_begin. Null on failure. */
TARSIO_API bno055_handle bno055_create_uart(const char* port, int baud);
/** Stops any reader, closes the bus and frees the handle. */
TARSIO_API void bno055_destroy(bno055_handle handle);

/** The operating modes, as bno055_begin, bno055_set_mode and
 * bno055_get_mode take and give them (the byte written to OPR_MODE). */
enum bno055_mode {
    BNO055_MODE_CONFIG = 0,        /**< configuration mode: settings writable, no outputs */
    BNO055_MODE_ACC_ONLY = 1,      /**< accelerometer only */
    BNO055_MODE_MAG_ONLY = 2,      /**< magnetometer only */
    BNO055_MODE_GYRO_ONLY = 3,     /**< gyroscope only */
    BNO055_MODE_ACC_MAG = 4,       /**< accelerometer and magnetometer */
    BNO055_MODE_ACC_GYRO = 5,      /**< accelerometer and gyroscope */
    BNO055_MODE_MAG_GYRO = 6,      /**< magnetometer and gyroscope */
    BNO055_MODE_AMG = 7,           /**< all three sensors, no fusion */
    BNO055_MODE_IMUPLUS = 8,       /**< fusion of accelerometer and gyroscope (relative heading) */
    BNO055_MODE_COMPASS = 9,       /**< fusion of accelerometer and magnetometer */
    BNO055_MODE_M4G = 10,          /**< fusion, the magnetometer in the gyroscope's place */
    BNO055_MODE_NDOF_FMC_OFF = 11, /**< nine-axis fusion without fast magnetometer calibration */
    BNO055_MODE_NDOF = 12          /**< nine-axis fusion */
};

/** Modes travel as integers (enum bno055_mode); only their low 8 bits are used. */
TARSIO_API bool bno055_begin(bno055_handle handle, int mode);
TARSIO_API bool bno055_reset(bno055_handle handle);
TARSIO_API void bno055_set_mode(bno055_handle handle, int mode);
/** 0 on failure, which is also configuration mode: bno055_last_error tells them apart. */
TARSIO_API int bno055_get_mode(bno055_handle handle);
TARSIO_API void bno055_set_ext_crystal_use(bno055_handle handle, bool use_xtal);
TARSIO_API void bno055_enter_suspend_mode(bno055_handle handle);
TARSIO_API void bno055_enter_normal_mode(bno055_handle handle);
/** The axis remap and signs of mounting placement P0..P7 (`placement` 0 to
 * 7), written in one configuration bracket (setPlacement). False for another
 * number or a failed write. */
TARSIO_API bool bno055_set_placement(bno055_handle handle, int placement);

/** The readings fill `*out` and return true, or leave it as it was and
 * return false. A chip in Config mode (before a mode is set, or after
 * bno055_set_mode(handle, 0)) holds zeros, which they return as read; once
 * the handle knows that mode (it set or read it), the first such reading
 * logs the warning "the chip is in Config mode: its outputs hold no data
 * until a mode is set (begin() or set_mode())". */
/** Acceleration, m/s², gravity included. */
TARSIO_API bool bno055_get_accelerometer(bno055_handle handle, bno055_vector3* out);
/** Magnetic field, µT. */
TARSIO_API bool bno055_get_magnetometer(bno055_handle handle, bno055_vector3* out);
/** Angular rate, rad/s. */
TARSIO_API bool bno055_get_gyroscope(bno055_handle handle, bno055_vector3* out);
/** The chip's Euler angles, radians: x roll, y pitch, z heading. */
TARSIO_API bool bno055_get_euler_angles(bno055_handle handle, bno055_vector3* out);
/** Acceleration without gravity, m/s². */
TARSIO_API bool bno055_get_linear_acceleration(bno055_handle handle, bno055_vector3* out);
/** Gravity, m/s². */
TARSIO_API bool bno055_get_gravity(bno055_handle handle, bno055_vector3* out);
/** The fused orientation, a unit quaternion. */
TARSIO_API bool bno055_get_quaternion(bno055_handle handle, bno055_quaternion* out);
/** Temperature, °C. */
TARSIO_API bool bno055_get_temperature(bno055_handle handle, int8_t* out);
/** Acceleration (m/s²), magnetic field (µT) and angular rate (rad/s) from one 18-byte read. */
TARSIO_API bool bno055_get_raw_sensor_data(bno055_handle handle, bno055_raw_sensor_data* out);

TARSIO_API bool bno055_get_calibration_status(bno055_handle handle, bno055_calibration_status* out);
TARSIO_API bool bno055_is_fully_calibrated(bno055_handle handle);
TARSIO_API bool bno055_get_diagnostics(bno055_handle handle, bno055_diagnostics* out);
/** Samples refused since the handle was made: readings whose bytes broke an
 * invariant of every genuine sample, and reads verification could not
 * settle. 0 for a null handle. */
TARSIO_API uint32_t bno055_get_rejected_samples(bno055_handle handle);
/** Every read confirmed by a second one (about twice the bus traffic); off by
 * default, until a bus shown to corrupt bytes turns it on by itself. Calling
 * this makes the choice the caller's for good. */
TARSIO_API void bno055_set_read_verification(bno055_handle handle, bool enabled);
/** Whether reads are verified now: by bno055_set_read_verification, or by
 * themselves on a bus shown to corrupt bytes; false for a null handle. */
TARSIO_API bool bno055_is_read_verification_active(bno055_handle handle);
/** The GPIO line wired to the chip's reset input, held high and pulsed low
 * when the chip stops answering; chip named as for the interrupt reader ("" or
 * NULL for the header chip). False when the line cannot be requested. */
TARSIO_API bool bno055_set_reset_line(bno055_handle handle, const char* chip, int line);

/** Why an operation failed: the handle's last failure, kept until the next
 * one or bno055_clear_last_error. After a false, a 0 or a void setter (clear
 * it first), it tells a failure apart from a value: bno055_get_mode's 0 is
 * configuration mode when the last error is still BNO055_ERROR_NONE. */
enum bno055_error {
    BNO055_ERROR_NONE = 0,             /**< no failure since creation or the last clear */
    BNO055_ERROR_CLOSED = 1,           /**< the handle was closed (bno055_close) */
    BNO055_ERROR_BUS_OPEN = 2,         /**< the i2c-dev node or the serial port could not be opened */
    BNO055_ERROR_BUS_ADDRESS = 3,      /**< the I2C address could not be selected (not an I2C bus, or a kernel driver holds it) */
    BNO055_ERROR_TRANSFER = 4,         /**< a transfer kept failing after its retries */
    BNO055_ERROR_NOT_DETECTED = 5,     /**< no BNO055 answered */
    BNO055_ERROR_NO_BOOT = 6,          /**< the chip did not come back from a reset */
    BNO055_ERROR_INVALID_ARGUMENT = 7, /**< a mode, rate, path or callback that cannot be used; also a null handle */
    BNO055_ERROR_CALIBRATION_FILE = 8, /**< a calibration file could not be opened, read or written, or holds no profile */
    BNO055_ERROR_GPIO = 9,             /**< a GPIO chip or line could not be found, requested or driven */
    BNO055_ERROR_REJECTED_SAMPLE = 10  /**< a sample broke an invariant of every genuine sample and was refused */
};
/** The last failure's code (enum bno055_error); BNO055_ERROR_INVALID_ARGUMENT for a null handle. */
TARSIO_API int bno055_last_error(bno055_handle handle);
/** The system's error number behind the last failure (an errno value), 0 when no system call failed. */
TARSIO_API int bno055_last_error_errno(bno055_handle handle);
/** Copies the last failure's message with the system's reason, NUL-terminated
 * and cut to fit, into `buffer` of `size` bytes (none with size 0); returns
 * the message's whole length, as snprintf does. 0 for a null handle. */
TARSIO_API size_t bno055_last_error_message(bno055_handle handle, char* buffer, size_t size);
TARSIO_API void bno055_clear_last_error(bno055_handle handle);
/** Stops the readers, closes the bus and releases the GPIO lines, and keeps
 * the handle: every later call fails with "the device is closed"
 * (BNO055_ERROR_CLOSED) until bno055_destroy frees it. */
TARSIO_API void bno055_close(bno055_handle handle);

TARSIO_API bool bno055_save_calibration_file(bno055_handle handle, const char* filepath);
/** bno055_save_calibration_file, except that a profile that is not complete
 * never replaces a file that exists unless `force`; false, with the reason
 * as the last error, when it kept the file. */
TARSIO_API bool bno055_save_calibration_profile(bno055_handle handle, const char* filepath, bool force);
TARSIO_API bool bno055_load_calibration_file(bno055_handle handle, const char* filepath);
TARSIO_API void bno055_enable_auto_calibration(bno055_handle handle, const char* filepath);
TARSIO_API void bno055_disable_auto_calibration(bno055_handle handle);

/** False for a null callback, or while a reader already runs (which keeps its
 * own callback and context). */
TARSIO_API bool bno055_start_interrupt_driven_reading(bno055_handle handle, int gpio_pin,
                                                      bno055_interrupt_callback callback, void* user);
/** The same on line `line` of the GPIO chip named by path ("/dev/gpiochip4"),
 * name ("gpiochip4") or label ("pinctrl-rp1"); "" for the header chip. */
TARSIO_API bool bno055_start_interrupt_driven_reading_on_chip(bno055_handle handle, const char* chip, int line,
                                                              bno055_interrupt_callback callback, void* user);
TARSIO_API void bno055_stop_interrupt_driven_reading(bno055_handle handle);

/** Pacing of the polling raw reader: DELAY starts each period one period after
 * the previous one began; RATE keeps a fixed grid and skips missed periods. */
#define BNO055_PACING_DELAY 0
#define BNO055_PACING_RATE 1
/** Reads the 18-byte raw burst `rate_hz` times a second on a thread of its own
 * and hands each sample to `callback` (the sample is valid during the call
 * only). False for a null callback, a rate that is not a positive finite
 * number, an unknown pacing, or while the reader already runs. */
TARSIO_API bool bno055_start_raw_async_reading(bno055_handle handle, double rate_hz, int pacing,
                                               bno055_interrupt_callback callback, void* user);
TARSIO_API void bno055_stop_raw_async_reading(bno055_handle handle);

/** As bno055_interrupt_callback, with the time the sample's transfer
 * completed: nanoseconds of CLOCK_MONOTONIC (Python's time.monotonic_ns()). */
typedef void (*bno055_stamped_callback)(uint64_t time_ns, const bno055_raw_sensor_data* sample, void* user);
/** bno055_start_raw_async_reading with stamped samples; stopped by
 * bno055_stop_raw_async_reading. */
TARSIO_API bool bno055_start_stamped_raw_async_reading(bno055_handle handle, double rate_hz, int pacing,
                                                       bno055_stamped_callback callback, void* user);
/** bno055_start_interrupt_driven_reading_on_chip with stamped samples;
 * stopped by bno055_stop_interrupt_driven_reading. */
TARSIO_API bool bno055_start_stamped_interrupt_driven_reading(bno055_handle handle, const char* chip, int line,
                                                              bno055_stamped_callback callback, void* user);

/** Receives each of the handle's messages: `level` 0 debug, 1 info, 2 warning,
 * 3 error, and the bare text, valid only during the call. It may run on any
 * thread and must not call back into the handle. */
typedef void (*bno055_log_callback)(int level, const char* message, void* user);

/** Sends the handle's messages to `callback` with `user`; a null callback
 * restores the lines on standard error. */
TARSIO_API void bno055_set_logger(bno055_handle handle, bno055_log_callback callback, void* user);
/** bno055_set_logger with repeats folded, for a journal a fault should not
 * flood: the first message of a kind goes to `callback`, then at most one a
 * `window_ms` saying how many more came ("… 412 more like this in the last
 * 10 s: ..."), and once the kind stayed away for a window, one saying it
 * ended (told with the next message the handle logs). A `window_ms` of 0
 * is refused (the last error says so) and leaves the logger as it was. */
TARSIO_API void bno055_set_folding_logger(bno055_handle handle, bno055_log_callback callback, void* user,
                                          unsigned window_ms);

/** Roll, pitch and heading in degrees; (0, 0, 0) for a null pointer. */
TARSIO_API bno055_vector3 bno055_to_euler_degrees(const bno055_quaternion* q);
/** The chip's quaternion as ROS takes an orientation: the board's axes turned
 * into x east, y north (magnetic), z up; (1, 0, 0, 0) for a null pointer. */
TARSIO_API bno055_quaternion bno055_to_enu_orientation(const bno055_quaternion* q);

/** The calibration coach (tarsio::CalibrationCoach): pure computation fed
 * samples with their times; it says what calibrating still needs. */
typedef struct bno055_coach* bno055_coach_handle;

/** Faces, named by the axis that points up while held: 0 "+x", 1 "-x",
 * 2 "+y", 3 "-y", 4 "+z" (the board flat), 5 "-z". */
typedef struct bno055_coach_progress {
    bool still;              /**< the gyroscope's 0.5 s means agree within 0.1 °/s */
    double still_seconds;    /**< how long the board has been still, s */
    bool faces[6];           /**< each face held still for 1.5 s */
    int current_face;        /**< the face held now, or -1 */
    double mag_coverage;     /**< share of 80 equal-area field directions seen, 0 to 1 */
    bool has_field_fit;      /**< whether the three fit fields below hold a fit */
    bno055_vector3 field_center;  /**< the fitted sphere's centre, µT */
    float field_radius;      /**< its radius, µT */
    float field_rms;         /**< the samples' RMS distance from it, µT */
    bool disturbed;          /**< the field left the fit by 15 % or its inclination moved 10° */
    const char* advice;      /**< the next step; valid until the coach's next call */
} bno055_coach_progress;

/** A new coach, or NULL when out of memory; free it with bno055_coach_destroy. */
TARSIO_API bno055_coach_handle bno055_coach_create(void);
TARSIO_API void bno055_coach_destroy(bno055_coach_handle coach);
/** One sample (m/s², µT, rad/s) read at `time_ns` on a monotonic clock. */
TARSIO_API void bno055_coach_update(bno055_coach_handle coach, int64_t time_ns, const bno055_raw_sensor_data* sample);
/** The chip's own levels, shown beside the coach's. */
TARSIO_API void bno055_coach_set_levels(bno055_coach_handle coach, const bno055_calibration_status* levels);
/** Fills `out`; false for a null handle or pointer. */
TARSIO_API bool bno055_coach_get_progress(bno055_coach_handle coach, bno055_coach_progress* out);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_BNO055_H */
