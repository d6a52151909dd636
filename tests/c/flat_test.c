/* POSIX interfaces beside strict C11. */
#define _POSIX_C_SOURCE 200809L

/* The flat C interface, driven from C against the simulated chip on the
 * emulated i2c-dev node, a pseudo-terminal and the emulated GPIO tree. */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "emulation.h"
#include "tarsio/bno055.h"

/* The C records match the driver's records; the driver side asserts the same. */
_Static_assert(sizeof(bno055_vector3) == 12 && offsetof(bno055_vector3, z) == 8, "vector3 layout");
/* w comes first, so an initialiser such as {7, 8, 9, 10} fills w, x, y, z in that order. */
_Static_assert(sizeof(bno055_quaternion) == 16 && offsetof(bno055_quaternion, w) == 0, "quaternion layout");
/* Three vectors of 12 bytes without padding; the gyroscope is the last, at 2 * 12 = 24. */
_Static_assert(sizeof(bno055_raw_sensor_data) == 36 && offsetof(bno055_raw_sensor_data, gyro) == 24,
               "raw sensor data layout");
/* Four levels of one byte each, with mag the last. */
_Static_assert(sizeof(bno055_calibration_status) == 4 && offsetof(bno055_calibration_status, mag) == 3,
               "calibration status layout");
_Static_assert(sizeof(bno055_diagnostics) == 12 && offsetof(bno055_diagnostics, reconnect_attempts) == 8,
               "diagnostics layout");

/* Counted across the tests and turned into the exit status by main. It is a plain int, so the
   reader callbacks, which may run on other threads, record into their own structures and leave the
   checking to the test functions. */
static int failures = 0;

/* A failed check is reported and the test goes on, so one run can show several failures. The
   do/while makes the macro a single statement, usable in an if without braces. Within
   capture_stderr the report lands in the captured text instead of on the terminal. */
#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static const char* const NODE = "/dev/i2c-tarsio-c";

/* nanosleep writes the time still to go back into `t` when a signal interrupts it, so the loop
   sleeps the rest and not the whole again. 1500 ms becomes 1 s and 500000000 ns. */
static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

/* Runs `body` with standard error captured into `out`. */
static void capture_stderr(void (*body)(void*), void* context, char* out, size_t size) {
    /* An array and not a pointer to a literal: mkstemp writes the final name over the X's. */
    char name[] = "/tmp/tarsio-flat-stderr-XXXXXX";
    const int file = mkstemp(name);
    /* Keeps the real standard error open under another descriptor, to be put back after the body.
       The flush that follows sends out what was buffered earlier, so that it does not end up in
       the capture. */
    const int saved = dup(2);
    fflush(stderr);
    dup2(file, 2);
    body(context);
    /* Must come before the descriptor is put back, or text still buffered would go to the real
       standard error and be missing from the capture. */
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    /* Descriptor 2 shared its file offset with `file`, which now stands behind the written text;
       pread reads from 0 regardless. One byte is held back for the terminator, and a failed or
       empty read gives an empty string. */
    const ssize_t n = pread(file, out, size - 1, 0);
    out[n > 0 ? n : 0] = '\0';
    close(file);
    unlink(name);
}

/* ---- every function with a null handle ---- */

static bool null_begin(void) { return bno055_begin(NULL, 12); }
/* These wrappers return true when the call did not give its failure value, so false is the good
   outcome for each. Functions that return a number are compared with 0 for that. */
static bool null_reset(void) { return bno055_reset(NULL); }
static bool null_get_mode(void) { return bno055_get_mode(NULL) != 0; }
static bool null_accel(void) { bno055_vector3 v; return bno055_get_accelerometer(NULL, &v); }
static bool null_mag(void) { bno055_vector3 v; return bno055_get_magnetometer(NULL, &v); }
static bool null_gyro(void) { bno055_vector3 v; return bno055_get_gyroscope(NULL, &v); }
static bool null_euler(void) { bno055_vector3 v; return bno055_get_euler_angles(NULL, &v); }
static bool null_linear(void) { bno055_vector3 v; return bno055_get_linear_acceleration(NULL, &v); }
static bool null_gravity(void) { bno055_vector3 v; return bno055_get_gravity(NULL, &v); }
static bool null_quat(void) { bno055_quaternion q; return bno055_get_quaternion(NULL, &q); }
static bool null_temp(void) { int8_t t; return bno055_get_temperature(NULL, &t); }
static bool null_raw(void) { bno055_raw_sensor_data r; return bno055_get_raw_sensor_data(NULL, &r); }
static bool null_calib(void) { bno055_calibration_status c; return bno055_get_calibration_status(NULL, &c); }
static bool null_full(void) { return bno055_is_fully_calibrated(NULL); }
static bool null_verification(void) { return bno055_is_read_verification_active(NULL); }
static bool null_diag(void) { bno055_diagnostics d; return bno055_get_diagnostics(NULL, &d); }
/* The path is a usable one, so that the refusal has to come from the null handle and not from the
   other argument. */
static bool null_save(void) { return bno055_save_calibration_file(NULL, "/tmp/x.cal"); }
static bool null_load(void) { return bno055_load_calibration_file(NULL, "/tmp/x.cal"); }
static void ignore_sample(const bno055_raw_sensor_data* s, void* u) { (void)s; (void)u; }
/* A real callback is passed for the same reason: only the handle is null. */
static bool null_irq(void) { return bno055_start_interrupt_driven_reading(NULL, 17, ignore_sample, NULL); }
static bool null_placement(void) { return bno055_set_placement(NULL, 3); }
static bool null_rejected(void) { return bno055_get_rejected_samples(NULL) != 0; }
/* These functions return nothing to compare; the case passes by coming back from every call
   without a crash. */
static bool null_void_calls(void) {
    bno055_set_mode(NULL, 12);
    bno055_set_ext_crystal_use(NULL, true);
    bno055_enter_suspend_mode(NULL);
    bno055_enter_normal_mode(NULL);
    bno055_enable_auto_calibration(NULL, "/tmp/x.cal");
    bno055_disable_auto_calibration(NULL);
    bno055_stop_interrupt_driven_reading(NULL);
    bno055_set_read_verification(NULL, true);
    bno055_destroy(NULL);
    return false;
}
/* A null quaternion gives a zero vector here, unlike bno055_to_enu_orientation, which answers null
   with the identity. */
static bool null_euler_degrees(void) {
    const bno055_vector3 v = bno055_to_euler_degrees(NULL);
    return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f;
}

/* Runs the wrappers from a table and reports by name, since a CHECK in the loop would print the
   same line and condition for whichever case failed. */
static void test_null_handles(void) {
    static const struct {
        const char* name;
        bool (*call)(void);
    } cases[] = {
        {"begin", null_begin}, {"reset", null_reset}, {"get_mode", null_get_mode}, {"accelerometer", null_accel},
        {"magnetometer", null_mag}, {"gyroscope", null_gyro}, {"euler", null_euler}, {"linear", null_linear},
        {"gravity", null_gravity}, {"quaternion", null_quat}, {"temperature", null_temp}, {"raw", null_raw},
        {"calibration", null_calib}, {"fully calibrated", null_full}, {"verification", null_verification}, {"diagnostics", null_diag},
        {"save", null_save}, {"load", null_load}, {"interrupt reader", null_irq}, {"void calls", null_void_calls},
        {"euler degrees", null_euler_degrees}, {"placement", null_placement}, {"rejected samples", null_rejected},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].call()) {
            fprintf(stderr, "null handle: %s did not give its failure value\n", cases[i].name);
            ++failures;
        }
    }
}

/* ---- construction defaults, seen through behaviour ---- */

static void begin_handle(void* handle) { CHECK(!bno055_begin((bno055_handle)handle, 12)); }

/* Reads the default paths out of the error messages, so it needs a machine where neither device
   can be opened. The comparison stops after the path, because the system's reason that follows can
   differ. */
static void test_defaults(void) {
    char text[512];
    bno055_handle i2c = bno055_create_i2c(0x28, NULL);
    CHECK(i2c != NULL);
    capture_stderr(begin_handle, i2c, text, sizeof text);
    CHECK(strstr(text, "[tarsio::BNO055] [ERROR] Failed to open I2C device: /dev/i2c-1: ") != NULL);
    bno055_destroy(i2c);

    bno055_handle uart = bno055_create_uart(NULL, 9600);
    CHECK(uart != NULL);
    capture_stderr(begin_handle, uart, text, sizeof text);
    CHECK(strstr(text, "Failed to open UART port: /dev/ttyUSB0: ") != NULL);
    bno055_destroy(uart);

    /* Pairs of the baud rate asked for and the one expected on the line: 0 selects the default of
       115200. */
    const int bauds[][2] = {{9600, 9600}, {0, 115200}, {115200, 115200}};
    for (size_t i = 0; i < 3; ++i) {
        /* The pseudo-terminal has to be started first, as its path is what the handle is created
           with. Each round gets a line of its own, stopped after the handle is destroyed. */
        bno055_handle line = bno055_create_uart(tarsio_emu_serial_start(), bauds[i][0]);
        CHECK(bno055_begin(line, 12));
        CHECK(tarsio_emu_serial_baud() == bauds[i][1]);
        bno055_destroy(line);
        tarsio_emu_serial_stop();
    }
}

/* ---- the logger callback ---- */

struct log_capture {
    /* Counts every message but keeps the level and the text of the first alone, so later messages
       cannot overwrite what the test compares. */
    int calls;
    int level;
    char text[256];
};

static void capture_log(int level, const char* message, void* user) {
    struct log_capture* capture = (struct log_capture*)user;
    /* The count before the increment is compared, so 0 marks the first call. */
    if (capture->calls++ == 0) {
        capture->level = level;
        snprintf(capture->text, sizeof capture->text, "%s", message);
    }
}

static void test_logger(void) {
    char text[512];
    /* The level starts at -1, which differs from the levels the tests expect, so a callback that
       was never called cannot pass for one that was. */
    struct log_capture capture = {0, -1, ""};
    bno055_handle imu = bno055_create_i2c(0x28, "/nonexistent/i2c-5");
    bno055_set_logger(imu, capture_log, &capture);
    capture_stderr(begin_handle, imu, text, sizeof text);
    /* With a callback set, nothing may reach standard error as well. */
    CHECK(text[0] == '\0');
    /* Level 3 belongs to the message that is printed as [ERROR] further down, once standard error
       is restored. */
    CHECK(capture.calls >= 1 && capture.level == 3);
    CHECK(strcmp(capture.text, "Failed to open I2C device: /nonexistent/i2c-5: No such file or directory") == 0);

    /* A null callback restores standard error. */
    const int calls = capture.calls;
    bno055_set_logger(imu, NULL, NULL);
    capture_stderr(begin_handle, imu, text, sizeof text);
    CHECK(capture.calls == calls);
    CHECK(strstr(text, "[tarsio::BNO055] [ERROR] Failed to open I2C device: /nonexistent/i2c-5: ") != NULL);
    /* A null handle is to be ignored; the capture is valid, so the handle is the only thing wrong
       with the call. */
    bno055_set_logger(NULL, capture_log, &capture);

    /* Folded: the same failure at each begin is told once in a long window. */
    struct log_capture folded = {0, -1, ""};
    /* The window of a minute is far longer than the five begins take, so no summary of the repeats
       falls due before the checks: the first failure is passed on and the four after it are only
       counted. */
    bno055_set_folding_logger(imu, capture_log, &folded, 60000);
    for (int i = 0; i < 5; ++i) capture_stderr(begin_handle, imu, text, sizeof text);
    CHECK(folded.calls == 1);
    CHECK(strcmp(folded.text, "Failed to open I2C device: /nonexistent/i2c-5: No such file or directory") == 0);
    /* A window of 0 would fold nothing: refused, and the folding logger stays. */
    struct log_capture unfolded = {0, -1, ""};
    /* Setting a logger returns nothing, so the refusal is read from the last error; its text is
       the one the FoldingLogger constructor throws. */
    bno055_set_folding_logger(imu, capture_log, &unfolded, 0);
    char why[96];
    bno055_last_error_message(imu, why, sizeof why);
    CHECK(strcmp(why, "a folding window of at least 1 ms is needed, not 0 ms") == 0);
    CHECK(unfolded.calls == 0);
    bno055_destroy(imu);
}

/* ---- readings on a healthy and on an absent chip ---- */

static void test_readings(void) {
    /* The counts are set before the handle begins, and the checks further down expect them
       converted: 981 counts at 100 per m/s² are 9.81. */
    tarsio_emu_i2c_attach(NODE, 0x28);
    tarsio_emu_chip_set_counts("accel", 100, -200, 981, 0);
    /* Half of -120 degrees is -60: the cosine 0.5 times 16384 is 8192, the sine -0.8660 times
       16384 is -14189. */
    tarsio_emu_chip_set_counts("quat", 8192, 0, 0, -14189); /* -120 degrees about z */
    tarsio_emu_chip_set_temperature(-5);
    tarsio_emu_chip_set_calib_stat(0xFF);
    bno055_handle imu = bno055_create_i2c(0x28, NODE);
    /* 268 is 256 + 12, and 12 is the 0x0C that the next check finds in the mode register. */
    CHECK(bno055_begin(imu, 268)); /* only the low 8 bits: NDOF */
    CHECK(tarsio_emu_chip_peek(0, 0x3D) == 0x0C);
    CHECK(bno055_get_mode(imu) == BNO055_MODE_NDOF);
    /* A NULL record or path is refused with a last error of its own. */
    bno055_clear_last_error(imu);
    /* The last error is cleared before each of these calls, so that the code found afterwards
       cannot be left over from the call before. */
    CHECK(!bno055_get_accelerometer(imu, NULL));
    CHECK(bno055_last_error(imu) == BNO055_ERROR_INVALID_ARGUMENT);
    bno055_clear_last_error(imu);
    CHECK(!bno055_get_calibration_status(imu, NULL));
    CHECK(bno055_last_error(imu) == BNO055_ERROR_INVALID_ARGUMENT);
    bno055_clear_last_error(imu);
    CHECK(!bno055_save_calibration_file(imu, NULL));
    CHECK(bno055_last_error(imu) == BNO055_ERROR_INVALID_ARGUMENT);
    bno055_clear_last_error(imu);
    /* A profile that is not complete keeps a saved one, unless forced. */
    char saved[] = "/tmp/tarsio-flat-XXXXXX";
    const int fd = mkstemp(saved);
    /* The file's size tells whether it was replaced: 4 bytes are the old content, 22 a written
       profile. */
    CHECK(fd >= 0 && write(fd, "kept", 4) == 4 && close(fd) == 0);
    /* 0x3F is 00 11 11 11 in binary: the system level 0, the other three 3, so the profile does
       not count as complete. */
    tarsio_emu_chip_set_calib_stat(0x3F); /* system 0 */
    CHECK(!bno055_save_calibration_profile(imu, saved, false));
    CHECK(bno055_last_error(imu) == BNO055_ERROR_CALIBRATION_FILE);
    struct stat file;
    CHECK(stat(saved, &file) == 0 && file.st_size == 4);
    CHECK(bno055_save_calibration_profile(imu, saved, true));
    CHECK(stat(saved, &file) == 0 && file.st_size == 22);
    CHECK(unlink(saved) == 0);
    tarsio_emu_chip_set_calib_stat(0xFF);
    bno055_clear_last_error(imu);
    /* Bytes that are no operating mode are refused; nothing reaches OPR_MODE. */
    CHECK(bno055_last_error(imu) == BNO055_ERROR_NONE);
    CHECK(!bno055_begin(imu, 255));
    /* errno is 0 because the mode was refused as an argument and no system call failed. */
    CHECK(bno055_last_error(imu) == BNO055_ERROR_INVALID_ARGUMENT && bno055_last_error_errno(imu) == 0);
    /* Shorter than the message on purpose. Of the 27 characters 15 fit, followed by the
       terminator, while the result is still the full length, so a caller can tell that the text
       was cut. */
    char message[16];
    const size_t length = bno055_last_error_message(imu, message, sizeof message);
    CHECK(length == strlen("Invalid operating mode: 255"));
    CHECK(strlen(message) == sizeof message - 1 && strncmp(message, "Invalid operating mode: 255", 15) == 0);
    /* A null buffer of size 0 asks for the length alone, in the manner of snprintf. */
    CHECK(bno055_last_error_message(imu, NULL, 0) == length);
    bno055_clear_last_error(imu);
    /* With no error the length is 0, and a buffer of a single byte has room for just the
       terminator, which the next check finds. */
    CHECK(bno055_last_error(imu) == BNO055_ERROR_NONE && bno055_last_error_message(imu, message, 1) == 0);
    CHECK(message[0] == '\0');
    /* bno055_set_mode returns nothing, so the refusal is seen from the mode register and from
       bno055_get_mode, both still at 12. */
    bno055_set_mode(imu, 200);
    bno055_set_mode(imu, 13);
    CHECK(tarsio_emu_chip_peek(0, 0x3D) == 0x0C);
    CHECK(bno055_get_mode(imu) == 12);

    /* Placement P3: remap 0x21, signs 0x02; numbers that are no placement change nothing. */
    CHECK(bno055_set_placement(imu, 3));
    CHECK(tarsio_emu_chip_peek(0, 0x41) == 0x21 && tarsio_emu_chip_peek(0, 0x42) == 0x02);
    CHECK(!bno055_set_placement(imu, 8) && !bno055_set_placement(imu, -1));
    /* The signs register still holds the value of P3, so the refused numbers did not write a part
       of a placement. */
    CHECK(tarsio_emu_chip_peek(0, 0x42) == 0x02);
    CHECK(bno055_set_placement(imu, 1));
    CHECK(bno055_get_rejected_samples(imu) == 0);
    CHECK(!bno055_is_read_verification_active(imu));
    bno055_set_read_verification(imu, true);
    CHECK(bno055_is_read_verification_active(imu));
    bno055_set_read_verification(imu, false);
    CHECK(!bno055_is_read_verification_active(imu));

    bno055_vector3 accel;
    CHECK(bno055_get_accelerometer(imu, &accel));
    /* Exact comparison of floats works because both sides are the same single-precision product of
       count and 0.01f; written as 1.0f or 9.81f the expected values could differ in the last bit. */
    CHECK(accel.x == 100 * 0.01f && accel.y == -200 * 0.01f && accel.z == 981 * 0.01f);
    bno055_quaternion q;
    CHECK(bno055_get_quaternion(imu, &q));
    /* Dividing by 16384, a power of two, is exact for these counts, so equality can be asked for
       here as well. */
    CHECK(q.w == 0.5f && q.z == -14189.0f / 16384.0f);
    int8_t temperature = 0;
    CHECK(bno055_get_temperature(imu, &temperature) && temperature == -5);
    bno055_raw_sensor_data raw;
    CHECK(bno055_get_raw_sensor_data(imu, &raw) && raw.accel.y == accel.y);
    bno055_calibration_status levels;
    CHECK(bno055_get_calibration_status(imu, &levels) && levels.sys == 3 && levels.mag == 3);
    CHECK(bno055_is_fully_calibrated(imu));
    CHECK(!bno055_get_accelerometer(imu, NULL));
    const bno055_vector3 degrees = bno055_to_euler_degrees(&q);
    /* atan2 gets -0.866 and -0.5 and gives -120, to which 360 is added because a heading is
       reported from 0 up to 360. The margin allows for the rounding of the counts. */
    CHECK(degrees.z > 239.9f && degrees.z < 240.1f); /* -120 wrapped */
    /* Heading 240 (x to the west-south-west): in east-north-up, x turned 210 from east. */
    const bno055_quaternion enu = bno055_to_enu_orientation(&q);
    const bno055_vector3 enu_degrees = bno055_to_euler_degrees(&enu);
    /* The conjugate turns -120 into +120 about z, and the quarter turn adds 90, which makes 210. */
    CHECK(enu_degrees.z > 209.9f && enu_degrees.z < 210.1f);
    /* Null gives the identity, with w at 1, and not a zero quaternion, which would be no rotation
       at all. */
    const bno055_quaternion unturned = bno055_to_enu_orientation(NULL);
    CHECK(unturned.w == 1.0f && unturned.x == 0.0f && unturned.y == 0.0f && unturned.z == 0.0f);

    /* The chip goes away: outputs fail, pre-filled records stay as they were. */
    tarsio_emu_chip_set_present(false);
    /* The node refuses to open too, so that an attempt to reconnect cannot bring the chip back in
       the middle of the checks. */
    tarsio_emu_chip_set_openable(false);
    /* Four different values that no reading here would give, so a write to a single field would
       show. */
    bno055_quaternion kept = {7.0f, 8.0f, 9.0f, 10.0f};
    CHECK(!bno055_get_quaternion(imu, &kept));
    CHECK(kept.w == 7.0f && kept.x == 8.0f && kept.y == 9.0f && kept.z == 10.0f);
    /* A 0 from bno055_get_mode is a failure, not Config mode, by its last error. */
    bno055_clear_last_error(imu);
    CHECK(bno055_get_mode(imu) == 0);
    CHECK(bno055_last_error(imu) != BNO055_ERROR_NONE);
    CHECK(!bno055_is_fully_calibrated(imu));
    bno055_diagnostics d;
    CHECK(bno055_get_diagnostics(imu, &d));
    /* Lower bounds, not exact counts: how often the driver tries again within one failing call is
       left open. */
    CHECK(d.read_failures >= 6 && d.reconnect_attempts >= 1);
    bno055_close(imu);
    /* Closing is not destroying: the handle stays valid, and a reading on it fails with an error
       code of its own until bno055_destroy frees it. */
    CHECK(!bno055_get_quaternion(imu, &kept) && bno055_last_error(imu) == BNO055_ERROR_CLOSED);
    bno055_destroy(imu);
    tarsio_emu_i2c_detach();
    /* A null handle has nowhere to keep an error, so it always answers invalid argument and an
       empty message. */
    CHECK(bno055_last_error(NULL) == BNO055_ERROR_INVALID_ARGUMENT && bno055_last_error_message(NULL, NULL, 0) == 0);
}

/* ---- a chip in Config mode holds no data, and the first reading says so ---- */

static void test_config_mode_reading(void) {
    /* bno055_begin is left out on purpose, so that no mode is set and the chip stays in Config
       mode. The non-zero counts show that the zeros read below come from the mode and not from an
       empty chip. */
    tarsio_emu_i2c_attach(NODE, 0x28);
    tarsio_emu_chip_set_counts("quat", 8192, 0, 0, -14189);
    bno055_handle imu = bno055_create_i2c(0x28, NODE);
    struct log_capture capture = {0, -1, ""};
    bno055_set_logger(imu, capture_log, &capture);
    CHECK(bno055_get_mode(imu) == 0);
    /* Filled with ones, so that the zeros checked next must have been written by the call: the
       reading succeeds, it just holds no data. */
    bno055_quaternion q = {1.0f, 1.0f, 1.0f, 1.0f};
    CHECK(bno055_get_quaternion(imu, &q) && q.w == 0.0f && q.x == 0.0f && q.y == 0.0f && q.z == 0.0f);
    CHECK(bno055_get_quaternion(imu, &q));
    /* Still one message after two readings, so the warning is not repeated with each of them. Its
       level is 2, one below the 3 of a failure to open. */
    CHECK(capture.calls == 1 && capture.level == 2);
    CHECK(strcmp(capture.text,
                 "the chip is in Config mode: its outputs hold no data until a mode is set (begin() or set_mode())") == 0);
    bno055_destroy(imu);
    tarsio_emu_i2c_detach();
}

/* ---- the interrupt reader with a context pointer ---- */

struct Counter {
    /* Written by the reader's callback and polled by the test, so it is accessed with atomics,
       except where no reader runs. */
    int samples;
    float accel_z;
};

static void count_sample(const bno055_raw_sensor_data* sample, void* user) {
    struct Counter* counter = (struct Counter*)user;
    /* Stored before the atomic increment, so a test that has seen the new count also sees the
       value belonging to it. */
    counter->accel_z = sample->accel.z;
    __atomic_add_fetch(&counter->samples, 1, __ATOMIC_SEQ_CST);
}

static int samples_of(struct Counter* counter) { return __atomic_load_n(&counter->samples, __ATOMIC_SEQ_CST); }

/* Polls for about 10 s at least, 5000 times 2 ms, and then gives up, so a reader that never
   delivers ends as a failed check and not as a test that hangs. */
static bool wait_until(bool (*condition)(void*), void* context) {
    for (int i = 0; i < 5000; ++i) {
        if (condition(context)) return true;
        sleep_ms(2);
    }
    return false;
}

/* Waited for before an interrupt is raised: the reader has to be watching the pin by then, or the
   edge could pass unseen. */
static bool line_polled(void* pin) { return tarsio_emu_gpio_pollers(*(int*)pin) > 0; }
static bool got_one(void* counter) { return samples_of((struct Counter*)counter) >= 1; }

/* A callback may destroy its own handle: the reader ends, and frees it, once
 * the callback has returned. */
static void destroy_own_handle(const bno055_raw_sensor_data* sample, void* user) {
    (void)sample;
    /* `user` points at the test's handle variable, which must therefore outlive the callback. */
    bno055_destroy(*(bno055_handle*)user);
}

static int occurrences(const char* text, const char* part) {
    int n = 0;
    /* Steps on by one character after a match, so overlapping matches would count too; the strings
       searched for here cannot overlap themselves. */
    for (const char* at = strstr(text, part); at != NULL; at = strstr(at + 1, part)) ++n;
    return n;
}

static bool unexported_twice(void* unused) {
    (void)unused;
    /* One unexport comes from the reader that was stopped, the second from the one whose handle
       destroyed itself. Searching for "export=17" instead would count the unexports too, as it is
       a part of that text. */
    return occurrences(tarsio_emu_gpio_writes(), "unexport=17\n") == 2;
}

/* `gpio_unavailable` is null when the emulated tree could be mounted and otherwise the reason it
   could not. The null callback is checked before the skip, because that refusal needs no GPIO. */
static void test_interrupt_reader(const char* gpio_unavailable) {
    tarsio_emu_i2c_attach(NODE, 0x28);
    bno055_handle imu = bno055_create_i2c(0x28, NODE);
    CHECK(bno055_begin(imu, 12));
    CHECK(!bno055_start_interrupt_driven_reading(imu, 17, NULL, NULL));
    if (gpio_unavailable != NULL) {
        printf("SKIP interrupt reader: %s\n", gpio_unavailable);
        bno055_destroy(imu);
        tarsio_emu_i2c_detach();
        return;
    }
    struct Counter first = {0, 0.0f}, second = {0, 0.0f};
    int pin = 17;
    tarsio_emu_chip_wire_interrupt(pin);
    CHECK(bno055_start_interrupt_driven_reading(imu, pin, count_sample, &first));
    /* One interrupt reader per handle: the second start is refused even on another pin, and
       `second` must still be at 0 when the first is stopped. */
    CHECK(!bno055_start_interrupt_driven_reading(imu, 18, count_sample, &second));
    CHECK(wait_until(line_polled, &pin));
    tarsio_emu_chip_raise_interrupt();
    CHECK(wait_until(got_one, &first));
    /* 980 is the simulated chip's own count; the 981 set in test_readings does not carry over to a
       newly attached one. */
    CHECK(first.accel_z == 980 * 0.01f);
    bno055_stop_interrupt_driven_reading(imu);
    CHECK(samples_of(&second) == 0);
    /* One search for the whole text checks the order as well: export, direction, edge, and
       unexport last. It follows the stop directly, so the pin has to be given back before that
       call returns. */
    CHECK(strstr(tarsio_emu_gpio_writes(), "export=17\ngpio17/direction=in\ngpio17/edge=rising\nunexport=17\n") != NULL);

    bno055_handle doomed = bno055_create_i2c(0x28, NODE);
    CHECK(bno055_begin(doomed, 12));
    /* Passes the address of the variable, through which the callback finds the handle it is to
       destroy. */
    CHECK(bno055_start_interrupt_driven_reading(doomed, pin, destroy_own_handle, &doomed));
    CHECK(wait_until(line_polled, &pin));
    tarsio_emu_chip_raise_interrupt();
    /* `doomed` may be freed by now and must not be used again, so the end of its reader is watched
       through the GPIO writes. The wait also keeps the variable on the stack until the callback is
       through with it. */
    CHECK(wait_until(unexported_twice, NULL));
    bno055_destroy(imu);
    tarsio_emu_i2c_detach();
}

/* ---- the character-device path, on an explicitly named chip ---- */

static bool line_held(void* unused) {
    (void)unused;
    return tarsio_emu_gpiochip_lines_held() == 1;
}

static bool no_line_held(void* unused) {
    (void)unused;
    return tarsio_emu_gpiochip_lines_held() == 0;
}

static void test_character_device_reader(void) {
    tarsio_emu_i2c_attach(NODE, 0x28);
    tarsio_emu_gpiochip_add(0, "pinctrl-rp1", 54);
    tarsio_emu_gpiochip_add(4, "gpio-brcmstb", 32);
    tarsio_emu_chip_wire_gpiochip(4, 9);
    bno055_handle imu = bno055_create_i2c(0x28, NODE);
    CHECK(bno055_begin(imu, 12));
    struct Counter counter = {0, 0.0f};
    CHECK(!bno055_start_interrupt_driven_reading_on_chip(imu, NULL, 9, count_sample, &counter));
    CHECK(bno055_start_interrupt_driven_reading_on_chip(imu, "gpio-brcmstb", 9, count_sample, &counter));
    /* The interrupt is raised only once the reader holds the line, as an earlier edge would have
       nobody to receive it. */
    CHECK(wait_until(line_held, NULL));
    tarsio_emu_chip_raise_interrupt();
    CHECK(wait_until(got_one, &counter));
    bno055_stop_interrupt_driven_reading(imu);
    /* Checked at once and without waiting: the line has to be released by the time the stop
       returns. */
    CHECK(tarsio_emu_gpiochip_lines_held() == 0);
    bno055_destroy(imu);
    tarsio_emu_gpiochip_clear();
    tarsio_emu_i2c_detach();
}

/* ---- the polling raw reader, both pacings ---- */

static bool got_five(void* counter) { return samples_of((struct Counter*)counter) >= 5; }

/* The refusals come first, each for one wrong argument: no callback, a pacing that does not exist,
   and a rate of 0, which has no period. */
static void test_raw_reader(void) {
    tarsio_emu_i2c_attach(NODE, 0x28);
    bno055_handle imu = bno055_create_i2c(0x28, NODE);
    CHECK(bno055_begin(imu, 12));
    struct Counter counter = {0, 0.0f};
    CHECK(!bno055_start_raw_async_reading(imu, 100.0, BNO055_PACING_RATE, NULL, &counter));
    CHECK(bno055_last_error(imu) == BNO055_ERROR_INVALID_ARGUMENT);
    bno055_clear_last_error(imu);
    CHECK(!bno055_start_raw_async_reading(imu, 100.0, 7, count_sample, &counter));
    char why[96];
    bno055_last_error_message(imu, why, sizeof why);
    CHECK(strcmp(why, "Pacing must be BNO055_PACING_DELAY or BNO055_PACING_RATE, not 7") == 0);
    CHECK(!bno055_start_raw_async_reading(imu, 0.0, BNO055_PACING_RATE, count_sample, &counter));
    /* Counts from one constant to the other, which relies on the two pacings being neighbouring
       numbers with DELAY the lower. */
    for (int pacing = BNO055_PACING_DELAY; pacing <= BNO055_PACING_RATE; ++pacing) {
        /* A plain store is enough, since no reader is running between the rounds. */
        counter.samples = 0;
        CHECK(bno055_start_raw_async_reading(imu, 100.0, pacing, count_sample, &counter));
        /* Cleared after the successful start, so that the error checked below belongs to the
           refused second one. */
        bno055_clear_last_error(imu);
        CHECK(!bno055_start_raw_async_reading(imu, 100.0, pacing, count_sample, &counter)); /* one at a time */
        CHECK(bno055_last_error(imu) == BNO055_ERROR_INVALID_ARGUMENT);
        CHECK(wait_until(got_five, &counter));
        bno055_stop_raw_async_reading(imu);
    }
    CHECK(counter.accel_z != 0.0f);
    /* Neither call on a null handle may crash; the stop has no result to check, the start must
       give false. */
    bno055_stop_raw_async_reading(NULL);
    CHECK(!bno055_start_raw_async_reading(NULL, 100.0, BNO055_PACING_RATE, count_sample, &counter));
    bno055_destroy(imu);
    tarsio_emu_i2c_detach();
}

/* ---- two readers whose callbacks each close the handle at once ---- */

struct Closers {
    /* Shared by both callbacks and the test. The handle is set before a reader starts; the two
       counts change from several threads and are accessed with atomics. */
    bno055_handle imu;
    int arrived;
    int closed;
};

struct Closer {
    /* One for each reader, so `done` is touched by that reader's callback alone and needs no
       atomic. */
    struct Closers* all;
    int done;
};

static bool both_arrived(void* all) { return __atomic_load_n(&((struct Closers*)all)->arrived, __ATOMIC_SEQ_CST) == 2; }
static bool both_closed(void* all) { return __atomic_load_n(&((struct Closers*)all)->closed, __ATOMIC_SEQ_CST) == 2; }

/* Each reader's first callback waits for the other's, then closes. */
static void close_once_both_arrived(const bno055_raw_sensor_data* sample, void* user) {
    (void)sample;
    struct Closer* closer = (struct Closer*)user;
    /* A reader may deliver again before it ends; without this a repeated sample would count as the
       other reader's arrival. */
    if (closer->done) return;
    closer->done = 1;
    __atomic_add_fetch(&closer->all->arrived, 1, __ATOMIC_SEQ_CST);
    /* Holds both callbacks until each has arrived, so that the two closes overlap. Should the
       other never come, the wait runs out and this one closes alone, and the test then fails on
       its own wait. */
    wait_until(both_arrived, closer->all);
    bno055_close(closer->all->imu);
    /* Counted after bno055_close has returned, so a total of 2 shows that neither close blocked
       the other for good. */
    __atomic_add_fetch(&closer->all->closed, 1, __ATOMIC_SEQ_CST);
}

static void test_two_callbacks_closing_at_once(void) {
    tarsio_emu_i2c_attach(NODE, 0x28);
    tarsio_emu_gpiochip_add(0, "pinctrl-bcm2835", 54);
    tarsio_emu_chip_wire_gpiochip(0, 22);
    struct Closers all = {bno055_create_i2c(0x28, NODE), 0, 0};
    /* Both point to the same shared state, but each has its own `done`. */
    struct Closer raw = {&all, 0}, edges = {&all, 0};
    CHECK(bno055_begin(all.imu, 12));
    CHECK(bno055_start_interrupt_driven_reading_on_chip(all.imu, "pinctrl-bcm2835", 22, close_once_both_arrived,
                                                        &edges));
    CHECK(wait_until(line_held, NULL));
    CHECK(bno055_start_raw_async_reading(all.imu, 100.0, BNO055_PACING_RATE, close_once_both_arrived, &raw));
    /* The polling reader calls back by itself; the other needs this edge to do so. */
    tarsio_emu_chip_raise_interrupt();
    const bool ended = wait_until(both_closed, &all);
    CHECK(ended);
    if (!ended) return; /* its readers hang: destroying the handle would hang too */
    bno055_vector3 v;
    CHECK(!bno055_get_accelerometer(all.imu, &v));
    CHECK(bno055_last_error(all.imu) == BNO055_ERROR_CLOSED);
    /* Waited for, not checked at once: a close made inside a callback returns before that callback
       does, so the reader may give up its line a little later. */
    CHECK(wait_until(no_line_held, NULL));
    bno055_destroy(all.imu);
    tarsio_emu_gpiochip_clear();
    tarsio_emu_i2c_detach();
}

/* ---- stamped samples: the monotonic time of each transfer, in order ---- */

struct Stamps {
    /* The number of times stored so far, never above 8; it is also the index of the next free
       slot. */
    int count;
    uint64_t times[8];
};

static void stamp_sample(uint64_t time_ns, const bno055_raw_sensor_data* sample, void* user) {
    struct Stamps* stamps = (struct Stamps*)user;
    int n = __atomic_load_n(&stamps->count, __ATOMIC_SEQ_CST);
    /* The time is stored before the new count is published, so a test that reads 8 finds all the
       slots filled. Samples after the eighth are dropped, which keeps the index inside the array.
       A null sample leaves its slot at 0 and fails the comparison with the start time. */
    if (n < 8 && sample != NULL) stamps->times[n] = time_ns;
    if (n < 8) __atomic_store_n(&stamps->count, n + 1, __ATOMIC_SEQ_CST);
}

static bool got_eight(void* user) { return __atomic_load_n(&((struct Stamps*)user)->count, __ATOMIC_SEQ_CST) >= 8; }

static uint64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits
       after 4 s. */
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

static void test_stamped_reader(void) {
    tarsio_emu_i2c_attach(NODE, 0x28);
    bno055_handle imu = bno055_create_i2c(0x28, NODE);
    CHECK(bno055_begin(imu, 12));
    struct Stamps stamps = {0, {0}};
    CHECK(!bno055_start_stamped_raw_async_reading(imu, 100.0, BNO055_PACING_RATE, NULL, &stamps));
    /* Taken before the start and again after the stop, so that the two times enclose each transfer
       whatever the start itself costs. */
    const uint64_t before = monotonic_ns();
    CHECK(bno055_start_stamped_raw_async_reading(imu, 100.0, BNO055_PACING_RATE, stamp_sample, &stamps));
    CHECK(wait_until(got_eight, &stamps));
    bno055_stop_raw_async_reading(imu);
    const uint64_t after = monotonic_ns();
    /* On a grid of 10 ms from the start: sample k is read no sooner than k periods after it. */
    for (int k = 0; k < 8; ++k) {
        /* At 100 Hz the period is 10 ms: the stamp for k = 3 lies at least 30 ms after `before`.
           There is no tighter upper bound than the end of the run, so a loaded machine that reads
           late does not fail the test. */
        CHECK(stamps.times[k] >= before + (uint64_t)k * 10000000u && stamps.times[k] <= after);
        if (k > 0) CHECK(stamps.times[k] > stamps.times[k - 1]);
    }
    /* A null chip name is refused here as it is for the reader without stamps. */
    CHECK(!bno055_start_stamped_interrupt_driven_reading(imu, NULL, 9, stamp_sample, &stamps));
    bno055_destroy(imu);
    tarsio_emu_i2c_detach();
}

/* The coach through its C calls: a board lying still is still, its +z face
 * counts after its hold, the advice names the next face, and null handles
 * are refused. */
static void test_coach(void) {
    bno055_coach_progress p;
    CHECK(!bno055_coach_get_progress(NULL, &p));
    /* Handle and sample are both null, and the call has no result: it only has to return. */
    bno055_coach_update(NULL, 0, NULL);
    bno055_coach_handle coach = bno055_coach_create();
    CHECK(coach != NULL);
    /* 400 samples at steps of 10 ms run from 0 to 3.99 s, which is what allows more than 3 s of
       stillness to be expected below. */
    for (int k = 0; k < 400; ++k) {
        /* Runs through 0, 0.0002 and 0.0004, so the gyroscope's x is not frozen at one number
           while the board still counts as lying still. */
        const float wiggle = (float)(k % 3) * 0.0002f;
        const bno055_raw_sensor_data flat = {{0.0f, 0.0f, 9.81f}, {20.0f, 0.0f, -40.0f}, {0.002f + wiggle, -0.003f, 0.001f}};
        /* Cast before the multiplication: the last time, 399 * 10000000 = 3990000000 ns, does not
           fit in a 32-bit int. */
        bno055_coach_update(coach, (int64_t)k * 10000000, &flat);
    }
    CHECK(bno055_coach_get_progress(coach, &p));
    CHECK(p.still && p.still_seconds > 3.0);
    /* Face 4 is +z, the one that the 9.81 on the z axis points up; face 0 has not been held yet. */
    CHECK(p.faces[4] && !p.faces[0] && p.current_face == 4);
    /* A board that was never turned has seen the field from one direction: some coverage, but not
       enough for a fit. */
    CHECK(!p.has_field_fit && p.mag_coverage > 0.0 && !p.disturbed);
    CHECK(strcmp(p.advice, "hold the board still with its +x face up") == 0);
    const bno055_calibration_status full = {3, 3, 3, 3};
    /* The levels alone change the advice: no further sample is passed in between, and the
       remaining faces are no longer asked for. */
    bno055_coach_set_levels(coach, &full);
    CHECK(bno055_coach_get_progress(coach, &p));
    CHECK(strcmp(p.advice, "fully calibrated: save the profile") == 0);
    bno055_coach_destroy(coach);
}

int main(void) {
    /* Before any thread exists: the GPIO tree needs a private mount namespace. */
    const char* gpio_unavailable = tarsio_emu_gpio_mount();
    /* The tests run one after the other on a shared emulated node, so each one that attaches a
       chip detaches it before the next begins. */
    test_null_handles();
    test_defaults();
    test_logger();
    test_readings();
    test_config_mode_reading();
    test_interrupt_reader(gpio_unavailable);
    test_character_device_reader();
    test_raw_reader();
    test_two_callbacks_closing_at_once();
    test_stamped_reader();
    test_coach();
    /* The tests return nothing; the shared count decides the exit status, and a skipped interrupt
       test does not add to it. */
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("flat interface: all checks passed\n");
    return 0;
}
