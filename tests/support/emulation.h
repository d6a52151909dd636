/* Controls of the simulated chip and its emulated devices, as plain C
 * functions: for the C test program, and for Python tests through ctypes
 * once the emulation library is preloaded. One chip at a time. */
#ifndef TARSIO_TEST_EMULATION_H
#define TARSIO_TEST_EMULATION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh chip (quick boot), served at the i2c-dev `path` with `address`. */
void tarsio_emu_i2c_attach(const char* path, uint8_t address);
void tarsio_emu_i2c_detach(void);
/* Serves the current chip over a pseudo-terminal; returns its path. */
const char* tarsio_emu_serial_start(void);
void tarsio_emu_serial_stop(void);
/* Line speed the driver configured, in baud (0 if unknown). */
int tarsio_emu_serial_baud(void);

void tarsio_emu_chip_set_present(bool present);
void tarsio_emu_chip_set_openable(bool openable);
/* Sets an output in chip counts: "accel", "mag", "gyro", "euler" (heading,
 * roll, pitch), "quat" (w, x, y, z), "linear_accel" or "gravity". */
bool tarsio_emu_chip_set_counts(const char* output, int16_t a, int16_t b, int16_t c, int16_t d);
void tarsio_emu_chip_set_temperature(int8_t celsius);
/* On by default; long runs (benchmarks) turn the transfer trace off. */
void tarsio_emu_chip_set_tracing(bool on);
void tarsio_emu_chip_set_calib_stat(uint8_t levels);
uint8_t tarsio_emu_chip_peek(uint8_t page, uint8_t reg);
/* Rising edge on the chip's interrupt pin, wired to GPIO line `pin`. */
void tarsio_emu_chip_wire_interrupt(int pin);
void tarsio_emu_chip_raise_interrupt(void);

/* Emulated GPIO character devices: /dev/gpiochip<number> with `lines` lines. */
void tarsio_emu_gpiochip_add(int number, const char* label, unsigned lines);
void tarsio_emu_gpiochip_clear(void);
/* Rising edge of the chip's interrupt pin on line `line` of gpiochip `chip`. */
void tarsio_emu_chip_wire_gpiochip(int chip, unsigned line);
int tarsio_emu_gpiochip_lines_held(void);

/* The emulated /sys/class/gpio. Mount before any thread is started; returns
 * NULL on success, else the reason it is unavailable. */
const char* tarsio_emu_gpio_mount(void);
int tarsio_emu_gpio_pollers(int pin);
/* The writes so far as "file=text" lines. */
const char* tarsio_emu_gpio_writes(void);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_TEST_EMULATION_H */
