// What bit-7 corruption does to 45-byte bursts, with and without verified
// reads, on a simulated I2C bus whose time is the wire time of each transfer:
// the chip on a desk updates its outputs every 10 ms of that time, and a
// reader asks for a burst at the fusion rate (100 Hz, at a random phase).
// For each bus clock and mode it prints one JSON line: samples asked for,
// hit (a byte of a read was flipped), delivered, refused, delivered
// corrupted (by field), transfers per delivered sample, the share of reads
// that could not be settled, and the wire time against one plain read.
//   verified_reads SAMPLES FLIP_RATE
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "bus/decode.hpp"
#include "tarsio/bno055.hpp"
#include "os/time_source.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace {

using tarsio::BNO055;
using Clock = std::chrono::steady_clock;

// A virtual clock that moves by the wire time of each transfer.
struct WireClock {
    std::atomic<Clock::duration> elapsed{std::chrono::seconds(1)};
    Clock::time_point now() const { return Clock::time_point{} + elapsed.load(); }
    void advance(Clock::duration d) { elapsed = elapsed.load() + d; }
};

// The driver's waits and clock on the same virtual time, so that its
// pauses let the chip's outputs move on as they would.
class VirtualTime final : public tarsio::TimeSource {
public:
    explicit VirtualTime(WireClock& clock) : clock_(clock) { tarsio::install_time_source(this); }
    ~VirtualTime() override { tarsio::install_time_source(nullptr); }
    Clock::time_point now() const noexcept override { return clock_.now(); }
    void sleep_for(std::chrono::nanoseconds duration) const noexcept override { clock_.advance(duration); }

private:
    WireClock& clock_;
};

// I2C: start, address+W, register, repeated start, address+R, the data bytes
// (9 clocks each with their acknowledgement), stop.
Clock::duration i2c_read_time(std::size_t len, double hz) {
    const double bits = 1 + 9 + 9 + 1 + 9 + 9.0 * len + 1;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bits / hz));
}

// Reads the corrupting chip and, at the same moment, a flip-free twin with
// the same motion, whose bytes are the truth of that read.
class WireBus : public tarsio::Transport {
public:
    WireBus(std::shared_ptr<tarsio::sim::Chip> chip, std::shared_ptr<tarsio::sim::Chip> truth, WireClock& clock,
            double hz)
        : chip_(std::move(chip)), truth_(std::move(truth)), clock_(clock), hz_(hz) {}
    bool open() override { return true; }
    void close() override {}
    bool write8(std::uint8_t reg, std::uint8_t value) override {
        truth_->write(reg, &value, 1);
        return chip_->write(reg, &value, 1) == tarsio::sim::Outcome::Ok;
    }
    bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) override {
        truth_->write(reg, data, len);
        return chip_->write(reg, data, len) == tarsio::sim::Outcome::Ok;
    }
    bool read8(std::uint8_t reg, std::uint8_t& value) override { return readLen(reg, &value, 1); }
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) override {
        const Clock::duration wire = i2c_read_time(len, hz_);
        clock_.advance(wire);
        wire_time += wire;
        ++transfers;
        std::uint8_t truth[128];
        truth_->read(reg, truth, len);
        if (chip_->read(reg, buffer, len) != tarsio::sim::Outcome::Ok) return false;
        if (reg == 0x08 && len == 45) {
            previous_truth = last_truth;
            last_truth = tarsio::decode::all_burst(truth);
            hit = hit || std::memcmp(truth, buffer, len) != 0;
        }
        return true;
    }

    long transfers = 0;
    Clock::duration wire_time{};
    bool hit = false;
    BNO055::AllData last_truth{}, previous_truth{};

private:
    std::shared_ptr<tarsio::sim::Chip> chip_, truth_;
    WireClock& clock_;
    double hz_;
};

bool same(const tarsio::Vector3& a, const tarsio::Vector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const tarsio::Quaternion& a, const tarsio::Quaternion& b) {
    return a.w == b.w && a.x == b.x && a.y == b.y && a.z == b.z;
}

constexpr const char* FIELDS[] = {"accel", "mag", "gyro", "euler", "quat", "linear_accel", "gravity", "temp"};

// Which fields of `a` differ from `truth`, one bit each in FIELDS order.
unsigned differing(const BNO055::AllData& a, const BNO055::AllData& t) {
    const bool equal[] = {same(a.accel, t.accel), same(a.mag, t.mag),   same(a.gyro, t.gyro),
                          same(a.euler, t.euler), same(a.quat, t.quat), same(a.linear_accel, t.linear_accel),
                          same(a.gravity, t.gravity), a.temp == t.temp};
    unsigned bits = 0;
    for (unsigned i = 0; i < 8; ++i) bits |= equal[i] ? 0u : 1u << i;
    return bits;
}

std::shared_ptr<tarsio::sim::Chip> chip_of(WireClock& clock, bool hand) {
    auto chip = std::make_shared<tarsio::sim::Chip>();
    chip->set_tracing(false);
    chip->set_clock([&clock] { return clock.now(); });
    if (hand) {
        chip->set_motion(std::make_shared<tarsio::sim::HandMotion>(3));
    } else {
        chip->set_motion(std::make_shared<tarsio::sim::DeskMotion>(3));
    }
    return chip;
}

// The reads' verification: the caller's choice, or none (the driver's own).
const char* reads_name(std::optional<bool> verified) {
    return !verified ? "automatic" : *verified ? "verified" : "plain";
}

void run(int samples, double flip_rate, double hz, std::optional<bool> verified, bool hand = false) {
    WireClock clock;
    VirtualTime time(clock);
    auto chip = chip_of(clock, hand);
    auto truth = chip_of(clock, hand);
    auto owned = std::make_unique<WireBus>(chip, truth, clock, hz);
    WireBus& bus = *owned;
    BNO055 device(std::move(owned));
    device.setLogger([](tarsio::LogLevel, std::string_view) {});
    if (!device.begin(tarsio::OpMode::NDOF)) std::abort();
    chip->set_msb_flip_rate(flip_rate, 5);  // after the bring-up, which is not measured
    if (verified) device.setReadVerification(*verified);

    std::mt19937 random(9);
    std::uniform_int_distribution<int> phase_us(0, 9999);
    long hit = 0, delivered = 0, corrupted = 0, transfers_delivered = 0, corrupted_before = 0;
    long started_after = -1;  // reads before verification started by itself
    Clock::duration wire_delivered{};
    long by_field[8] = {};
    for (int i = 0; i < samples; ++i) {
        clock.advance(std::chrono::microseconds(10000 + phase_us(random) % 1000));
        bus.hit = false;
        const long before = bus.transfers;
        const Clock::duration wire_before = bus.wire_time;
        const auto a = device.getAllDataNoexcept();
        if (started_after < 0 && device.isReadVerificationActive() && !verified) {
            started_after = i + 1;
            corrupted_before = corrupted;
        }
        hit += bus.hit ? 1 : 0;
        if (!a) continue;
        ++delivered;
        transfers_delivered += bus.transfers - before;
        wire_delivered += bus.wire_time - wire_before;
        // A settled read holds the state of its last read or of the one before.
        const unsigned last = differing(*a, bus.last_truth), earlier = differing(*a, bus.previous_truth);
        const unsigned fields = (last == 0 || earlier == 0) ? 0 : last;
        corrupted += fields != 0 ? 1 : 0;
        for (unsigned f = 0; f < 8; ++f) by_field[f] += (fields >> f) & 1u;
    }
    const double per_sample = delivered ? static_cast<double>(transfers_delivered) / delivered : 0.0;
    const double wire_ratio =
        delivered ? std::chrono::duration<double>(wire_delivered).count() / delivered /
                        std::chrono::duration<double>(i2c_read_time(45, hz)).count()
                  : 0.0;
    const unsigned refused = device.getRejectedSamples();
    std::string fields = "{";
    for (unsigned f = 0; f < 8; ++f) {
        fields += std::string(f ? ", " : "") + "\"" + FIELDS[f] + "\": " + std::to_string(by_field[f]);
    }
    fields += "}";
    const bool checked = device.isReadVerificationActive();
    std::printf("{\"bus_hz\": %.0f, \"reads\": \"%s\", \"motion\": \"%s\", \"flip_rate\": %g, \"samples\": %d, "
                "\"hit\": %ld, \"delivered\": %ld, \"refused\": %u, \"delivered_corrupted\": %ld, "
                "\"corrupted_fields\": %s, \"transfers_per_sample\": %.3f, \"unsettled_share\": %.5f, "
                "\"wire_ratio\": %.3f, \"verification_started_after\": %ld, \"corrupted_before_start\": %ld}\n",
                hz, reads_name(verified), hand ? "hand" : "desk", flip_rate, samples, hit, delivered, refused,
                corrupted, fields.c_str(), per_sample, checked ? static_cast<double>(refused) / samples : 0.0,
                wire_ratio, started_after, started_after < 0 ? corrupted : corrupted_before);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: verified_reads SAMPLES FLIP_RATE CLEAN_SAMPLES\n");
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const double flip_rate = std::atof(argv[2]);
    for (const double hz : {400e3, 100e3}) {
        for (const std::optional<bool> verified : {std::optional<bool>(false), std::optional<bool>(true),
                                                   std::optional<bool>()}) {
            run(samples, flip_rate, hz, verified);
        }
    }
    // A clean bus under both motions: automatic verification must never start.
    for (const bool hand : {false, true}) run(std::atoi(argv[3]), 0.0, 400e3, std::nullopt, hand);
    return 0;
}
