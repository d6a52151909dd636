/*
 * Puts one process-wide simulated chip behind C functions, so that a test can serve it on an I2C
 * path or a serial terminal, set what it reports and make it fail. Controls reach the chip through
 * a shared pointer that is created on first use and handed out under a mutex. Attaching over I2C
 * starts with a new chip, so settings and wirings made earlier do not carry over; starting the
 * serial line keeps the current one. For a program started by a test, a static object does the
 * same set-up from the environment, with a detached thread for timed faults.
 */
#include "emulation.h"

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gpio_cdev_emulation.hpp"
#include "gpio_fs.hpp"
#include "i2c_emulation.hpp"
#include "serial_peer.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/motions.hpp"

namespace {

using tarsio::sim::Chip;

// The mutex guards these members, not the work done on the chip: callers copy the shared pointer
// under the lock and use the chip after releasing it.
struct Emulation {
    std::mutex mutex;
    std::shared_ptr<Chip> chip;
    std::unique_ptr<tarsio::test::SerialPeer> peer;
    std::string text;  // backs the strings handed out
};

// Never destroyed: workers of a device may still use the chip at exit.
Emulation& emulation() {
    // Built on first use, so it is also ready for the static object below, which calls in during
    // static initialization.
    static Emulation* const instance = new Emulation;
    return *instance;
}

// Takes the emulation's mutex, which is not recursive, so a caller must not already hold it.
std::shared_ptr<Chip> chip() {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    if (!e.chip) {
        tarsio::sim::Timing timing;
        // A short boot keeps tests quick; the soak test reckons with 650 ms.
        timing.boot = std::chrono::milliseconds(20);
        e.chip = std::make_shared<Chip>(timing);
    }
    return e.chip;
}

// Drops this reference alone; a holder of the old chip keeps it alive. The next call of chip()
// makes the new one.
void new_chip() {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.chip.reset();
}

// Points into the caller's sample, so writes change that copy until it is set on the chip. An
// unknown name gives null. Only quat takes a fourth count.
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

// A speed_t is a termios code rather than a rate, hence the table; other speeds give 0.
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
    // Made before the lock is taken, because chip() locks the same mutex and would deadlock under
    // it.
    auto peer = std::make_unique<tarsio::test::SerialPeer>(chip());
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.peer = std::move(peer);
    // The path is copied, so the pointer returned outlives the peer. It holds until the next
    // serial start or tarsio_emu_gpio_writes, which reuse the same string.
    e.text = e.peer->path();
    return e.text.c_str();
}

void tarsio_emu_serial_stop(void) {
    Emulation& e = emulation();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.peer.reset();
}

// Gives 0 when no serial line runs, when the terminal cannot be read, or for a speed outside the
// table.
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
    // A count of 1 << 30, about a billion, stands for every open to come; 0 ends the failures.
    tarsio::test::i2c_emulation::fail_next_opens(openable ? 0 : 1 << 30);
}

// Reads the whole sample, changes one output and sets it back, so the other outputs keep their
// values. With "mag" and 1, 2, 3, 4 the counts become 1, 2, 3 and the 4 is ignored. A null or
// unknown name returns false and leaves the chip as it was.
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
    // The pin is captured by value because the listener outlives this call.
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
    // Static, so the text survives the return; the next call overwrites it. Null means the mount
    // succeeded.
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
// tarsio-ros2 or the tarsio command) gets a chip at start-up from its
// environment: TARSIO_EMU_I2C=PATH serves one at PATH (address 0x28), and
//   TARSIO_EMU_MOTION=desk|hand|calibration  moves it (default: held still),
//   TARSIO_EMU_FAILURE_RATE=P          fails its transfers with probability P,
//   TARSIO_EMU_FLIP_RATE=P             sets bit 7 of bytes read with probability P,
//   TARSIO_EMU_RESET_LINE=CHIP:LINE    wires its reset pin to that GPIO line,
//   TARSIO_EMU_POWER_CYCLE_EVERY=S     power-cycles it every S seconds,
//   TARSIO_EMU_HANG_EVERY=S            hangs it every S seconds (its reset
//                                      line, or the next power cycle, brings it back),
//   TARSIO_EMU_REPORT=1                prints the faults injected at exit.
double seconds_from(const char* name) {
    // An unset variable and text that is not a number both give 0, which the callers take as off.
    const char* text = std::getenv(name);
    return text == nullptr ? 0.0 : std::atof(text);
}

// Atomic because the fault thread counts while the exit handler may be reading.
struct InjectedFaults {
    std::atomic<int> power_cycles{0};
    std::atomic<int> hangs{0};
};

InjectedFaults& injected() {
    static InjectedFaults* const faults = new InjectedFaults;  // outlives the fault thread
    return *faults;
}

// Runs detached for the process's life, as the chip does.
void inject_periodically(double power_cycle_every, double hang_every) {
    using Clock = std::chrono::steady_clock;
    // Keeps fractions of a second: 0.5 becomes 500 ms in clock ticks.
    const auto every = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    auto next_cycle = Clock::now() + every(power_cycle_every);
    auto next_hang = Clock::now() + every(hang_every);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = Clock::now();
        // A period of 0 is due at once, so the test for a positive one is what keeps that fault
        // off.
        if (power_cycle_every > 0 && now >= next_cycle) {
            chip()->power_cycle();
            ++injected().power_cycles;
            // Counts on from the due time, not from now, so the 10 ms polling does not add up: a
            // period of 2 s stays due at 2, 4 and 6 s.
            next_cycle += every(power_cycle_every);
        }
        // When both faults fall due in one pass, the hang comes after the power cycle.
        if (hang_every > 0 && now >= next_hang) {
            chip()->hang();
            ++injected().hangs;
            next_hang += every(hang_every);
        }
    }
}

// Runs from atexit; the chip's holder and the counters are never destroyed, so both can still be
// read then.
void report_injected_faults() {
    std::fprintf(stderr,
                 "emulated chip: %u transfers failed, %u bytes with bit 7 set, %d power cycles, %d hangs\n",
                 static_cast<unsigned>(chip()->injected_faults()), static_cast<unsigned>(chip()->msb_flips()),
                 injected().power_cycles.load(), injected().hangs.load());
}

void wire_reset_line(const char* where) {
    int gpio_chip = 0;
    unsigned line = 0;
    if (std::sscanf(where, "%d:%u", &gpio_chip, &line) != 2) {
        std::fprintf(stderr, "TARSIO_EMU_RESET_LINE: %s is not CHIP:LINE\n", where);
        std::abort();
    }
    // The GPIO chip is added first, so that the line exists when it is wired.
    tarsio::test::gpio_cdev::add_chip({gpio_chip, "pinctrl-bcm2711", 58});
    tarsio::test::gpio_cdev::wire_reset(chip(), gpio_chip, line);
}

void set_motion_from(const char* name) {
    std::shared_ptr<tarsio::sim::Motion> motion = tarsio::sim::motion_named(name, 0);
    if (!motion) {
        std::fprintf(stderr, "TARSIO_EMU_MOTION: %s is none of desk, hand and calibration\n", name);
        std::abort();
    }
    chip()->set_motion(std::move(motion));
}

// The constructor does all the work, and without a path in TARSIO_EMU_I2C it leaves the process
// untouched, whatever the other variables say.
struct AttachFromEnvironment {
    AttachFromEnvironment() {
        const char* path = std::getenv("TARSIO_EMU_I2C");
        if (path == nullptr || *path == '\0') return;
        // Must come before the settings below: it replaces the chip, and they would be lost with
        // the old one.
        tarsio_emu_i2c_attach(path, 0x28);
        chip()->set_tracing(false);  // nobody reads it, and a long run would grow it without bound
        if (const char* motion = std::getenv("TARSIO_EMU_MOTION")) set_motion_from(motion);
        if (const char* rate = std::getenv("TARSIO_EMU_FAILURE_RATE")) chip()->set_failure_rate(std::atof(rate), 1);
        if (const char* rate = std::getenv("TARSIO_EMU_FLIP_RATE")) chip()->set_msb_flip_rate(std::atof(rate), 2);
        if (const char* line = std::getenv("TARSIO_EMU_RESET_LINE")) wire_reset_line(line);
        const double power_cycle_every = seconds_from("TARSIO_EMU_POWER_CYCLE_EVERY");
        const double hang_every = seconds_from("TARSIO_EMU_HANG_EVERY");
        if (power_cycle_every > 0 || hang_every > 0) {
            std::thread(inject_periodically, power_cycle_every, hang_every).detach();
        }
        // Read as a number, so "1" turns the report on and "yes", read as 0, does not.
        if (seconds_from("TARSIO_EMU_REPORT") > 0 && std::atexit(report_injected_faults) != 0) std::abort();
    }
};

const AttachFromEnvironment attach_from_environment;

}  // namespace
