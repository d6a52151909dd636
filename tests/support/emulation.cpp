#include "emulation.h"

#include <termios.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "gpio_cdev_emulation.hpp"
#include "gpio_fs.hpp"
#include "i2c_emulation.hpp"
#include "serial_peer.hpp"
#include "tarsio/sim/chip.hpp"

namespace {

using tarsio::sim::Chip;

struct Emulation {
    std::mutex mutex;
    std::shared_ptr<Chip> chip;
    std::unique_ptr<tarsio::test::SerialPeer> peer;
    std::string text;  // backs the strings handed out
};

// Never destroyed: workers of a device may still use the chip at exit.
Emulation& emulation() {
    static Emulation* const instance = new Emulation;
    return *instance;
}

std::shared_ptr<Chip> chip() {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    if (!e.chip) {
        tarsio::sim::Timing timing;
        timing.boot = std::chrono::milliseconds(20);
        e.chip = std::make_shared<Chip>(timing);
    }
    return e.chip;
}

void new_chip() {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.chip.reset();
}

std::int16_t* counts_of(tarsio::sim::Sample& s, const char* output) {
    const std::pair<const char*, std::int16_t*> outputs[] = {
        {"accel", s.accel}, {"mag", s.mag},   {"gyro", s.gyro},   {"euler", s.euler},
        {"quat", s.quat},   {"linear_accel", s.linear_accel},    {"gravity", s.gravity},
    };
    for (const auto& [name, counts] : outputs) {
        if (std::strcmp(name, output) == 0) return counts;
    }
    return nullptr;
}

int baud_of(speed_t speed) {
    switch (speed) {
        case B9600: return 9600;
        case B115200: return 115200;
        default: return 0;
    }
}

}  // namespace

extern "C" {

void tarsio_emu_i2c_attach(const char* path, uint8_t address) {
    new_chip();
    tarsio::test::i2c_emulation::attach(path, address, chip());
}

void tarsio_emu_i2c_detach(void) { tarsio::test::i2c_emulation::detach(); }

const char* tarsio_emu_serial_start(void) {
    auto peer = std::make_unique<tarsio::test::SerialPeer>(chip());
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.peer = std::move(peer);
    e.text = e.peer->path();
    return e.text.c_str();
}

void tarsio_emu_serial_stop(void) {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.peer.reset();
}

int tarsio_emu_serial_baud(void) {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    termios tty{};
    if (!e.peer || ::tcgetattr(e.peer->terminal_fd(), &tty) != 0) return 0;
    return baud_of(cfgetospeed(&tty));
}

void tarsio_emu_chip_set_present(bool present) { chip()->set_present(present); }
void tarsio_emu_chip_set_openable(bool openable) {
    chip()->set_bus_openable(openable);
    tarsio::test::i2c_emulation::fail_next_opens(openable ? 0 : 1 << 30);
}

bool tarsio_emu_chip_set_counts(const char* output, int16_t a, int16_t b, int16_t c, int16_t d) {
    if (output == nullptr) return false;
    tarsio::sim::Sample sample = chip()->sample();
    std::int16_t* counts = counts_of(sample, output);
    if (counts == nullptr) return false;
    counts[0] = a;
    counts[1] = b;
    counts[2] = c;
    if (std::strcmp(output, "quat") == 0) counts[3] = d;
    chip()->set_sample(sample);
    return true;
}

void tarsio_emu_chip_set_tracing(bool on) { chip()->set_tracing(on); }

void tarsio_emu_chip_set_temperature(int8_t celsius) {
    tarsio::sim::Sample sample = chip()->sample();
    sample.temp = celsius;
    chip()->set_sample(sample);
}

void tarsio_emu_chip_set_calib_stat(uint8_t levels) {
    tarsio::sim::Sample sample = chip()->sample();
    sample.calib_stat = levels;
    chip()->set_sample(sample);
}

uint8_t tarsio_emu_chip_peek(uint8_t page, uint8_t reg) { return chip()->peek(page, reg); }

void tarsio_emu_chip_wire_interrupt(int pin) {
    chip()->set_interrupt_listener([pin] { tarsio::test::gpio_fs::raise_edge(pin); });
}

void tarsio_emu_chip_raise_interrupt(void) { chip()->raise_interrupt(); }

void tarsio_emu_gpiochip_add(int number, const char* label, unsigned lines) {
    tarsio::test::gpio_cdev::add_chip({number, label, lines});
}

void tarsio_emu_gpiochip_clear(void) { tarsio::test::gpio_cdev::set_chips({}); }

void tarsio_emu_chip_wire_gpiochip(int gpio_chip, unsigned line) {
    tarsio::test::gpio_cdev::wire_interrupt(*chip(), gpio_chip, line);
}

int tarsio_emu_gpiochip_lines_held(void) { return tarsio::test::gpio_cdev::lines_held(); }

const char* tarsio_emu_gpio_mount(void) {
    static std::string reason;
    reason = tarsio::test::gpio_fs::mount_in_private_namespace();
    return reason.empty() ? nullptr : reason.c_str();
}

int tarsio_emu_gpio_pollers(int pin) { return tarsio::test::gpio_fs::pollers(pin); }

const char* tarsio_emu_gpio_writes(void) {
    std::string lines;
    for (const auto& [file, text] : tarsio::test::gpio_fs::writes()) lines += file + "=" + text + "\n";
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.text = lines;
    return e.text.c_str();
}

}  // extern "C"

namespace {

// A program that cannot call the controls (one started by a test, such as
// tarsio-ros2) gets a chip at start-up from its environment:
// TARSIO_EMU_I2C=PATH serves one at PATH (address 0x28), and
// TARSIO_EMU_FAILURE_RATE=P fails its transfers with probability P.
struct AttachFromEnvironment {
    AttachFromEnvironment() {
        const char* path = std::getenv("TARSIO_EMU_I2C");
        if (path == nullptr || *path == '\0') return;
        tarsio_emu_i2c_attach(path, 0x28);
        if (const char* rate = std::getenv("TARSIO_EMU_FAILURE_RATE")) chip()->set_failure_rate(std::atof(rate), 1);
    }
};

const AttachFromEnvironment attach_from_environment;

}  // namespace
