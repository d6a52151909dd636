// A long run against the simulated chip under every fault at once: seeded
// transfer failures, bus-overrun bursts on the serial line and spontaneous
// resets, with all three readers, caller readings and reconfiguration
// running. It checks what must hold whatever happens, prints what it saw,
// and exits 1 on any violation.
//   fault_soak [--seconds N] [--seed S]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bus/decode.hpp"
#include "tarsio/sim/sample.hpp"
#include "bus/registers.hpp"
#include "serial_peer.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/transport.hpp"

namespace tarsio {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double FAILURE_RATE = 0.05;
// Bit-7 flips on the bytes read: rare where reads are verified (two reads
// that carry the same flip agree, a chance of p² per byte), at the rate of a
// misbehaving Raspberry Pi bus where they are not.
constexpr double VERIFIED_FLIP_RATE = 0.0002;
constexpr double PLAIN_FLIP_RATE = 0.002;
// Stamps fit the accelerometer's span (8 g is 7845 counts).
constexpr int STAMP_LIMIT = 7800;
constexpr double SERIAL_TIMEOUT_S = 0.02;
constexpr double PI = 3.14159265358979323846;

struct Options {
    double seconds = 30.0;
    unsigned seed = 1;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            options.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return options.seconds > 0.0;
}

// ---- samples that carry their own stamp ----

// A value within ±span derived from the stamp and the value's index.
std::int16_t field(int stamp, int k, int span) {
    return static_cast<std::int16_t>((stamp * 37 + k * 1009) % (2 * span + 1) - span);
}

std::int16_t counts(double value) { return static_cast<std::int16_t>(std::lround(value)); }

// The angle of a stamp's turn, less than a full turn.
double turn_of(int stamp) { return 2.0 * PI * stamp / (STAMP_LIMIT + 1); }

// Every output is derived from the stamp, within the spans a chip gives: the
// stamp is accel x, and the quaternion turns by the stamp's angle about
// (1, 2, 2)/3, so a delivered sample shows which state it came from.
sim::Sample stamped(int stamp) {
    sim::Sample s;
    const auto fill = [&](std::int16_t* values, int first, int span) {
        for (int i = 0; i < 3; ++i) values[i] = field(stamp, first + i, span);
    };
    fill(s.accel, 0, 7000);
    fill(s.mag, 3, 20000);
    fill(s.gyro, 6, 30000);
    fill(s.linear_accel, 16, 7000);
    s.accel[0] = static_cast<std::int16_t>(stamp);
    s.euler[0] = static_cast<std::int16_t>((stamp * 37) % 5760);
    s.euler[1] = field(stamp, 10, 1440);
    s.euler[2] = field(stamp, 11, 2880);
    const double half = turn_of(stamp) / 2.0;
    const double q[4] = {std::cos(half), std::sin(half) / 3.0, 2.0 * std::sin(half) / 3.0, 2.0 * std::sin(half) / 3.0};
    for (int i = 0; i < 4; ++i) s.quat[i] = counts(q[i] * 16384.0);
    const double tilt = turn_of(stamp) / 4.0;
    s.gravity[0] = counts(980.665 * std::sin(tilt));
    s.gravity[1] = 0;
    s.gravity[2] = counts(980.665 * std::cos(tilt));
    s.temp = static_cast<std::int8_t>(1 + stamp % 60);
    s.calib_stat = 0xFF;
    return s;
}

// The stamp whose quaternion this is: its angle read back.
long stamp_in(const Quaternion& q) {
    const double vector = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    return std::lround(2.0 * std::atan2(vector, static_cast<double>(q.w)) * (STAMP_LIMIT + 1) / (2.0 * PI));
}

// Invariants of every genuine sample, written here apart from the driver's
// own: a delivered sample must keep them even when its bytes were flipped.
bool within(float value, double low, double high) { return value >= low && value <= high; }
bool keeps_invariants(const BNO055::RawSensorData& r) {
    const double g8 = 78.46, dps2020 = 2020.0 * PI / 180.0;
    return within(r.accel.x, -g8, g8) && within(r.accel.y, -g8, g8) && within(r.accel.z, -g8, g8) &&
           within(r.mag.x, -1700, 1700) && within(r.mag.y, -1700, 1700) && within(r.gyro.x, -dps2020, dps2020) &&
           within(r.gyro.y, -dps2020, dps2020) && within(r.gyro.z, -dps2020, dps2020);
}
bool keeps_invariants(const Quaternion& q) {
    return within(std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z), 0.9989, 1.0011);
}
bool keeps_invariants(const BNO055::AllData& a) {
    const double g = std::sqrt(a.gravity.x * a.gravity.x + a.gravity.y * a.gravity.y + a.gravity.z * a.gravity.z);
    return keeps_invariants(BNO055::RawSensorData{a.accel, a.mag, a.gyro}) && keeps_invariants(a.quat) &&
           within(static_cast<float>(g), 9.30, 10.32) && within(a.euler.z, 0.0, 2.0 * PI + 1e-4) &&
           within(a.euler.x, -PI / 2 - 1e-4, PI / 2 + 1e-4) && within(a.euler.y, -PI - 1e-4, PI + 1e-4) &&
           a.temp >= -50 && a.temp <= 95;
}

bool same(const Vector3& a, const Vector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const Quaternion& a, const Quaternion& b) { return a.w == b.w && a.x == b.x && a.y == b.y && a.z == b.z; }

// Hands stamped samples to the chips and knows which stamps were handed out.
class Stamps {
public:
    void advance(std::vector<std::shared_ptr<sim::Chip>>& chips) {
        const long n = issued_.load() + 1;
        issued_ = n;  // before any chip can hand it out
        const sim::Sample s = stamped(stamp_of(n));
        for (auto& chip : chips) chip->set_sample(s);
    }
    bool was_issued(long stamp) const {
        return stamp >= 1 && stamp <= STAMP_LIMIT && (issued_ >= STAMP_LIMIT || stamp <= issued_);
    }
    long issued() const { return issued_; }

private:
    static int stamp_of(long n) { return static_cast<int>(1 + (n - 1) % STAMP_LIMIT); }
    std::atomic<long> issued_{0};
};

// ---- one device under faults ----

struct Tracked {
    std::uint8_t committed;
    std::uint8_t pending;
};

struct Figures {
    std::atomic<long> all_data{0}, raw{0}, interrupts{0}, caller_ok{0}, caller_empty{0};
    std::atomic<long> resets{0}, overrun_bursts{0}, recoveries{0}, violations{0};
    std::atomic<long> worst_call_us{0};
};

class Rig {
public:
    // A verified rig reads with verification and must deliver only states the
    // chip held; a plain one reads a badly corrupting bus and must deliver
    // only samples that keep the invariants.
    Rig(const char* name, bool serial, bool verified, unsigned seed, const Stamps& stamps)
        : name_(name), verified_(verified), chip_(std::make_shared<sim::Chip>()), stamps_(stamps), random_(seed) {
        chip_->set_tracing(false);
        if (serial) {
            peer_ = std::make_unique<test::SerialPeer>(chip_);
            BNO055::UARTConfig config;
            config.port = peer_->path();
            config.timeout = SERIAL_TIMEOUT_S;
            device_ = std::make_unique<BNO055>(config);
        } else {
            device_ = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(chip_));
        }
        device_->setLogger([this](LogLevel level, std::string_view text) { on_log(level, text); });
        device_->setReadVerification(verified_);
        offsets_committed_.fill(0);
        offsets_pending_.fill(0);
    }

    const char* name() const { return name_; }
    std::shared_ptr<sim::Chip> chip() const { return chip_; }
    BNO055& device() { return *device_; }
    Figures& figures() { return figures_; }
    bool serial() const { return peer_ != nullptr; }

    void violation(const std::string& what) {
        ++figures_.violations;
        std::fprintf(stderr, "VIOLATION [%s] %s\n", name_, what.c_str());
    }

    const std::string& calibration_file() const { return calibration_file_; }

    bool start(const std::string& calibration_file) {
        calibration_file_ = calibration_file;
        device_->enableAutoCalibration(calibration_file);
        if (!device_->begin(OpMode::NDOF)) return false;
        chip_->set_failure_rate(FAILURE_RATE, static_cast<std::uint32_t>(random_()));
        chip_->set_msb_flip_rate(verified_ ? VERIFIED_FLIP_RATE : PLAIN_FLIP_RATE, static_cast<std::uint32_t>(random_()));
        const bool polling = device_->startAsyncReading(50.0, [this](const BNO055::AllData& a) {
            ++figures_.all_data;
            check(a);
        }) && device_->startRawAsyncReading(100.0, [this](const BNO055::RawSensorData& r) {
            ++figures_.raw;
            check(r);
        });
        // Over the transport the interrupt reader fires every 10 ms; over the
        // serial line there is no interrupt line to wait on.
        const bool interrupts = serial() || device_->startInterruptDrivenReading(17, [this](const BNO055::RawSensorData& r) {
            ++figures_.interrupts;
            check(r);
        });
        return polling && interrupts;
    }

    void stop() {
        device_->stopAsyncReading();
        device_->stopRawAsyncReading();
        device_->stopInterruptDrivenReading();
        chip_->set_failure_rate(0.0, 0);
        chip_->set_msb_flip_rate(0.0, 0);
    }

    // Every second or so a burst of bus overruns on the serial line; every
    // few seconds a spontaneous reset.
    void inject(std::mt19937& random) {
        std::lock_guard<std::mutex> lock(fault_mutex_);
        if (serial() && random() % 3 != 0) {
            peer_->inject(test::SerialPeer::Fault::Status, 3 + static_cast<int>(random() % 6), milliseconds(0), 0x07);
            ++figures_.overrun_bursts;
            return;
        }
        chip_->power_cycle();  // silent for the chip's 650 ms boot, then at reset values
        ++figures_.resets;
    }

    // The caller's own readings, each timed.
    void read_once(long bound_us, std::mt19937& random) {
        const auto start = Clock::now();
        bool ok = false;
        switch (random() % 4) {
            case 0: {
                const auto a = device_->getAllDataNoexcept();
                if (a) check(*a);
                ok = a.has_value();
                break;
            }
            case 1: {
                const auto r = device_->getRawSensorDataNoexcept();
                if (r) check(*r);
                ok = r.has_value();
                break;
            }
            case 2: {
                const auto q = device_->getQuaternionNoexcept();
                if (q) check(*q);
                ok = q.has_value();
                break;
            }
            default: ok = device_->getTemperatureNoexcept().has_value(); break;
        }
        ++(ok ? figures_.caller_ok : figures_.caller_empty);
        timed(start, bound_us, "reading");
    }

    // Reconfiguration from the caller's thread: every bracket, and the cache
    // and the chip followed field by field.
    void reconfigure_once(long bound_us, std::mt19937& random) {
        const auto start = Clock::now();
        switch (random() % 4) {
            case 0: {
                const AxisMapConfig config = random() % 2 ? AxisMapConfig::P0 : AxisMapConfig::P1;
                track(remap_, static_cast<std::uint8_t>(config), [&] { device_->setAxisRemap(config); });
                break;
            }
            case 1: {
                const AxisMapSign sign = static_cast<AxisMapSign>(random() % 8);
                track(sign_, static_cast<std::uint8_t>(sign), [&] { device_->setAxisSign(sign); });
                break;
            }
            case 2: {
                const bool use = random() % 2 == 0;
                track(crystal_, use ? 0x80 : 0x00, [&] { device_->setExtCrystalUse(use); });
                break;
            }
            default: {
                OffsetsBlock block{};
                for (auto& b : block) b = static_cast<std::uint8_t>(random());
                {
                    std::lock_guard<std::mutex> lock(config_mutex_);
                    offsets_pending_ = block;
                }
                device_->setSensorOffsets(block);
                std::lock_guard<std::mutex> lock(config_mutex_);
                offsets_committed_ = block;
                break;
            }
        }
        timed(start, bound_us, "reconfiguration");
    }

    // Counters only ever grow.
    void watch_counters() {
        const Diagnostics d = device_->getDiagnostics();
        if (d.write_failures < last_.write_failures || d.read_failures < last_.read_failures ||
            d.reconnect_attempts < last_.reconnect_attempts) {
            violation("a failure counter went down");
        }
        last_ = d;
    }

    // Every injected failure outside a reconnect shows in the counters (a
    // reconnect's own transfers are counted only as its outcome).
    void check_coverage() {
        const Diagnostics d = device_->getDiagnostics();
        const std::uint64_t counted = std::uint64_t{d.read_failures} + d.write_failures;
        const std::uint64_t injected = injected_now();
        std::lock_guard<std::mutex> lock(window_mutex_);
        if (counted + inside_reconnects_ < injected) {
            violation("counters miss injected failures: " + std::to_string(counted) + " counted, " +
                      std::to_string(injected) + " injected, " + std::to_string(inside_reconnects_) +
                      " of them inside reconnects");
        }
    }

    std::uint64_t injected_now() const {
        return chip_->injected_faults() + (peer_ ? peer_->faults_applied() : 0);
    }
    std::uint64_t inside_reconnects() {
        std::lock_guard<std::mutex> lock(window_mutex_);
        return inside_reconnects_;
    }

private:
    template <typename Set>
    void track(Tracked& tracked, std::uint8_t value, Set set) {
        {
            std::lock_guard<std::mutex> lock(config_mutex_);
            tracked.pending = value;
        }
        set();
        std::lock_guard<std::mutex> lock(config_mutex_);
        tracked.committed = value;
    }

    void timed(Clock::time_point start, long bound_us, const char* what) {
        const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        long worst = figures_.worst_call_us;
        while (us > worst && !figures_.worst_call_us.compare_exchange_weak(worst, us)) {
        }
        if (us > bound_us) violation(std::string(what) + " took " + std::to_string(us / 1000) + " ms");
    }

    void check(const BNO055::AllData& a) {
        if (!keeps_invariants(a)) return violation("AllData breaks an invariant of every genuine sample");
        if (!verified_) return;
        const long stamp = std::lround(a.accel.x / decode::ACCEL_SCALE);
        if (!stamps_.was_issued(stamp)) return violation("AllData from no state the chip held: stamp " + std::to_string(stamp));
        const BNO055::AllData expected = decode::all_burst(sim::output_registers(stamped(static_cast<int>(stamp))).data());
        if (!same(a.accel, expected.accel) || !same(a.mag, expected.mag) || !same(a.gyro, expected.gyro) ||
            !same(a.euler, expected.euler) || !same(a.linear_accel, expected.linear_accel) ||
            !same(a.gravity, expected.gravity) || !same(a.quat, expected.quat) || a.temp != expected.temp) {
            violation("AllData mixes states, stamp " + std::to_string(stamp));
        }
    }

    void check(const BNO055::RawSensorData& r) {
        if (!keeps_invariants(r)) return violation("raw sample breaks an invariant of every genuine sample");
        if (!verified_) return;
        const long stamp = std::lround(r.accel.x / decode::ACCEL_SCALE);
        if (!stamps_.was_issued(stamp)) return violation("raw sample from no state the chip held: stamp " + std::to_string(stamp));
        const BNO055::RawSensorData expected = decode::raw_burst(sim::output_registers(stamped(static_cast<int>(stamp))).data());
        if (!same(r.accel, expected.accel) || !same(r.mag, expected.mag) || !same(r.gyro, expected.gyro)) {
            violation("raw sample mixes states, stamp " + std::to_string(stamp));
        }
    }

    void check(const Quaternion& q) {
        if (!keeps_invariants(q)) return violation("quaternion breaks an invariant of every genuine sample");
        if (!verified_) return;
        const long stamp = stamp_in(q);
        if (!stamps_.was_issued(stamp)) return violation("quaternion from no state the chip held");
        const auto bytes = sim::output_registers(stamped(static_cast<int>(stamp)));
        if (!same(q, decode::quaternion(bytes.data() + (reg::QUA_DATA - reg::ACC_DATA)))) {
            violation("quaternion mixes states, stamp " + std::to_string(stamp));
        }
    }

    // Runs on whichever thread logs; during a reconnect with the bus lock held.
    void on_log(LogLevel, std::string_view text) {
        thread_local Rig* reconnecting = nullptr;
        thread_local std::uint64_t injected_at_start = 0;
        thread_local long resets_at_start = 0;
        if (reconnecting == this && text != "Attempting to reconnect I2C and reinitialize BNO055...") {
            std::lock_guard<std::mutex> lock(window_mutex_);
            inside_reconnects_ += injected_now() - injected_at_start;
            reconnecting = nullptr;
        }
        if (text == "Attempting to reconnect I2C and reinitialize BNO055...") {
            reconnecting = this;
            injected_at_start = injected_now();
            resets_at_start = figures_.resets;
        } else if (text == "BNO055 reconnected successfully and state restored") {
            ++figures_.recoveries;
            // A reset in the middle of the restore undoes it; the next check
            // of the driver's has to find that.
            if (figures_.resets == resets_at_start) check_restored();
        }
    }

    // Where the chip's configuration differs from the cache (the value set
    // last, or the one being set at that moment); empty when it does not.
    std::string configuration_difference() {
        std::lock_guard<std::mutex> lock(config_mutex_);
        const auto is_one_of = [](std::uint8_t value, const Tracked& t) {
            return value == t.committed || value == t.pending;
        };
        const std::uint8_t mode = chip_->peek(0, 0x3D);
        if (mode != 0x0C && mode != 0x00) return "mode " + std::to_string(mode);
        if (!is_one_of(chip_->peek(0, 0x41), remap_)) return "axis map";
        if (!is_one_of(chip_->peek(0, 0x42), sign_)) return "axis sign";
        if (!is_one_of(chip_->peek(0, 0x3F), crystal_)) return "clock source";
        if (chip_->peek(0, 0x3B) != 0x00) return "units";
        OffsetsBlock held{};
        for (std::size_t i = 0; i < held.size(); ++i) held[i] = chip_->peek(0, static_cast<std::uint8_t>(0x55 + i));
        if (held != offsets_committed_ && held != offsets_pending_) return "offsets";
        return {};
    }

    // Right after a restore, with the bus lock still held: the chip holds
    // the cached configuration.
    void check_restored() {
        std::lock_guard<std::mutex> faults(fault_mutex_);
        const std::string difference = configuration_difference();
        if (!difference.empty()) violation("restored " + difference + " differs from the cache");
    }

public:
    // A chip whose configuration differs from the cache must see the driver
    // try to restore it: no reconnect attempt for 3 s while it differs is a
    // lost configuration left alone.
    void watch_configuration() {
        const std::uint32_t attempts = device_->getDiagnostics().reconnect_attempts;  // before the fault lock
        std::lock_guard<std::mutex> faults(fault_mutex_);
        const std::string difference = configuration_difference();
        const auto now = Clock::now();
        if (difference.empty() || !lost_since_ || attempts != attempts_when_lost_) {
            lost_since_ = difference.empty() ? std::optional<Clock::time_point>() : now;
            attempts_when_lost_ = attempts;
            reported_loss_ = false;
            return;
        }
        if (!reported_loss_ && now - *lost_since_ > std::chrono::seconds(3)) {
            violation(difference + " lost for 3 s and no attempt to restore it");
            reported_loss_ = true;
        }
    }

private:

    const char* name_;
    const bool verified_;
    std::string calibration_file_;
    std::shared_ptr<sim::Chip> chip_;
    std::unique_ptr<test::SerialPeer> peer_;
    std::unique_ptr<BNO055> device_;
    const Stamps& stamps_;
    std::mt19937 random_;
    Figures figures_;
    std::mutex fault_mutex_;
    std::mutex config_mutex_;
    Tracked remap_{0x24, 0x24}, sign_{0x00, 0x00}, crystal_{0x00, 0x00};
    OffsetsBlock offsets_committed_{}, offsets_pending_{};
    std::mutex window_mutex_;
    std::uint64_t inside_reconnects_ = 0;
    std::optional<Clock::time_point> lost_since_;
    std::uint32_t attempts_when_lost_ = 0;
    bool reported_loss_ = false;
    Diagnostics last_{};
};

// The longest a single call may take under the retry policy: a restore left
// pending, the call's own reconnect, and the reconnects of every other thread
// of the device it may queue behind, each at its slowest, plus the retries.
long call_bound_us() {
    using namespace std::chrono;
    const auto reconnect = wait::RECONNECT_SETTLE + wait::DETECT_BUDGET + wait::AFTER_RESET + wait::BOOT_BUDGET +
                           wait::AFTER_BOOT + milliseconds(300) /* restore waits and transfers */;
    constexpr int THREADS_PER_DEVICE = 5;  // three workers, a reader, a configurer
    const auto bound = (2 + THREADS_PER_DEVICE) * reconnect + milliseconds(1000);
    return static_cast<long>(duration_cast<microseconds>(bound).count());
}

void print(Rig& rig) {
    Figures& f = rig.figures();
    const Diagnostics d = rig.device().getDiagnostics();
    std::printf("%-9s samples: %ld all-data, %ld raw, %ld interrupt, %ld caller readings (%ld empty)\n", rig.name(),
                f.all_data.load(), f.raw.load(), f.interrupts.load(), f.caller_ok.load(), f.caller_empty.load());
    std::printf("%-9s faults: %llu injected transfer failures (%llu inside reconnects), %ld overrun bursts, "
                "%ld spontaneous resets\n",
                rig.name(), static_cast<unsigned long long>(rig.injected_now()),
                static_cast<unsigned long long>(rig.inside_reconnects()), f.overrun_bursts.load(), f.resets.load());
    std::printf("%-9s corruption: %llu bytes flipped, %u samples refused\n", rig.name(),
                static_cast<unsigned long long>(rig.chip()->msb_flips()), rig.device().getRejectedSamples());
    std::printf("%-9s recovery: %ld restores, %u reconnect attempts, %u read and %u write failures counted; "
                "worst call %.1f ms; %ld violations\n",
                rig.name(), f.recoveries.load(), d.reconnect_attempts, d.read_failures, d.write_failures,
                static_cast<double>(f.worst_call_us.load()) / 1000.0, f.violations.load());
}

int run(const Options& options) {
    Stamps stamps;
    Rig transport("transport", false, true, options.seed, stamps);
    Rig serial("serial", true, true, options.seed + 1, stamps);
    Rig plain("plain", false, false, options.seed + 2, stamps);
    std::vector<Rig*> rigs{&transport, &serial, &plain};
    std::vector<std::shared_ptr<sim::Chip>> chips{transport.chip(), serial.chip(), plain.chip()};
    stamps.advance(chips);

    char directory[] = "/tmp/tarsio-soak-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    for (Rig* rig : rigs) {
        if (!rig->start(std::string(directory) + "/" + rig->name() + ".cal")) {
            std::fprintf(stderr, "%s: bring-up failed\n", rig->name());
            return 1;
        }
    }

    const long bound_us = call_bound_us();
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (running) {
            stamps.advance(chips);
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    for (Rig* rig : rigs) {
        threads.emplace_back([&, rig] {
            std::mt19937 random(options.seed + (rig->serial() ? 7 : 11));
            while (running) {
                const auto pause = milliseconds(rig->serial() ? 700 + random() % 600 : 2000 + random() % 2000);
                for (auto waited = milliseconds(0); running && waited < pause; waited += milliseconds(10)) {
                    std::this_thread::sleep_for(milliseconds(10));
                }
                if (running) rig->inject(random);
            }
        });
        threads.emplace_back([&, rig] {
            std::mt19937 random(options.seed + (rig->serial() ? 13 : 17));
            while (running) {
                rig->read_once(bound_us, random);
                std::this_thread::sleep_for(milliseconds(2));
            }
        });
        threads.emplace_back([&, rig] {
            std::mt19937 random(options.seed + (rig->serial() ? 19 : 23));
            while (running) {
                rig->reconfigure_once(bound_us, random);
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
    }
    threads.emplace_back([&] {
        while (running) {
            for (Rig* rig : rigs) {
                rig->watch_counters();
                rig->watch_configuration();
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });

    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    running = false;
    for (auto& thread : threads) thread.join();
    long violations = 0;
    for (Rig* rig : rigs) {
        rig->stop();
        rig->check_coverage();
        violations += rig->figures().violations;
    }
    std::printf("fault soak: %.0f s, seed %u, %ld sample states, call bound %.1f s\n", options.seconds, options.seed,
                stamps.issued(), static_cast<double>(bound_us) / 1e6);
    for (Rig* rig : rigs) {
        print(*rig);
        static_cast<void>(std::remove(rig->calibration_file().c_str()));  // saved once, or not at all
    }
    if (::rmdir(directory) != 0) std::perror("rmdir");
    return violations == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarsio

int main(int argc, char** argv) {
    tarsio::Options options;
    if (!tarsio::parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: fault_soak [--seconds N] [--seed S]\n");
        return 2;
    }
    return tarsio::run(options);
}
