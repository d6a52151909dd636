// Bytes corrupted on the bus (bit 7 set while the transfer succeeds): the
// invariants that refuse them, verified reads that settle them, and the
// mode and offsets reads that must never take them for the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <deque>
#include <string>

#include "bus/decode.hpp"
#include "tarsio/sim/sample.hpp"
#include "device/sample_checks.hpp"
#include "sim_fixture.hpp"
#include "stepped_clock.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace tarsio {
namespace {

// A board tilted 30° about x and turned to a heading of 60°: every value
// positive where its sign allows, so that every high byte can be flipped.
sim::Sample tilted_board() {
    sim::Sample s;
    const std::int16_t accel[3] = {12, 490, 849}, mag[3] = {300, 250, 600}, gyro[3] = {40, 16, 90};
    const std::int16_t euler[3] = {960, 480, 10}, quat[4] = {13705, 3672, 2120, 7913};
    const std::int16_t linear[3] = {12, 0, 0}, gravity[3] = {0, 490, 849};
    std::copy(accel, accel + 3, s.accel);
    std::copy(mag, mag + 3, s.mag);
    std::copy(gyro, gyro + 3, s.gyro);
    std::copy(euler, euler + 3, s.euler);
    std::copy(quat, quat + 4, s.quat);
    std::copy(linear, linear + 3, s.linear_accel);
    std::copy(gravity, gravity + 3, s.gravity);
    s.temp = 26;
    return s;
}

// What a flip in each byte of the burst must do: a flip the invariants
// cannot see moves one value by 128 counts (a low byte) at most, except in
// the magnetometer's z, whose span is the whole 16-bit range. Bytes whose
// bit 7 is set already cannot be flipped. Low-byte flips change a length
// enough when they hit a large component: the quaternion's x (3672) and y
// (2120), gravity's z (849 counts, its x reads 0).
TEST(SampleChecks, AFlipInEachByteIsRefusedOrSmall) {
    const auto clean = sim::output_registers(tilted_board());
    ASSERT_TRUE(sample_consistent(OpMode::NDOF, 0x08, clean.data(), clean.size()));
    struct Field {
        const char* name;
        int first, values;
        bool high_bytes_caught;
        int low_bytes_caught_in_fusion;  // how many of its low-byte flips the lengths catch
    };
    const Field fields[] = {
        {"accel", 0, 3, true, 0},    {"mag x, y", 6, 2, true, 0}, {"mag z", 10, 1, false, 0},
        {"gyro", 12, 3, true, 0},    {"euler", 18, 3, true, 0},  {"quaternion", 24, 4, true, 2},
        {"linear", 32, 3, true, 0},  {"gravity", 38, 3, true, 1},
    };
    for (const OpMode mode : {OpMode::NDOF, OpMode::AMG}) {
        for (const Field& field : fields) {
            SCOPED_TRACE(std::string(field.name) + (mode == OpMode::NDOF ? " in NDOF" : " in AMG"));
            int low_caught = 0;
            for (int byte = field.first; byte < field.first + 2 * field.values; ++byte) {
                if ((clean[byte] & 0x80) != 0) continue;
                auto corrupted = clean;
                corrupted[byte] |= 0x80;
                const bool refused = !sample_consistent(mode, 0x08, corrupted.data(), corrupted.size());
                if (byte % 2 == 1) {
                    EXPECT_EQ(refused, field.high_bytes_caught) << "high byte " << byte;
                } else {
                    low_caught += refused ? 1 : 0;
                }
            }
            EXPECT_EQ(low_caught, mode == OpMode::NDOF ? field.low_bytes_caught_in_fusion : 0);
        }
    }
    auto hot = clean;
    hot[44] |= 0x80;  // 26 °C read as -102 °C
    EXPECT_FALSE(sample_consistent(OpMode::AMG, 0x08, hot.data(), hot.size()));
    const std::uint8_t temperature = 26 | 0x80;
    EXPECT_FALSE(sample_consistent(OpMode::NDOF, 0x34, &temperature, 1));
}

// Outputs read in part are not judged; each single output is.
TEST(SampleChecks, EachReadIsJudgedByTheOutputsItHoldsWhole) {
    const auto clean = sim::output_registers(tilted_board());
    auto quat = std::array<std::uint8_t, 8>{};
    std::copy(clean.begin() + 24, clean.begin() + 32, quat.begin());
    EXPECT_TRUE(sample_consistent(OpMode::NDOF, 0x20, quat.data(), quat.size()));
    quat[2] |= 0x80;  // x + 0.0078: |q| = 1.0018
    EXPECT_FALSE(sample_consistent(OpMode::NDOF, 0x20, quat.data(), quat.size()));
    EXPECT_TRUE(sample_consistent(OpMode::NDOF, 0x20, quat.data(), 6));  // w, x, y only: no length to judge
    const std::uint8_t heading_minus[6] = {0x10, 0x80, 0, 0, 0, 0};
    EXPECT_FALSE(sample_consistent(OpMode::NDOF, 0x1A, heading_minus, 6));
}

// The simulated motions' every sample over 1000 s, read as the driver reads
// them: none may be refused.
TEST(SampleChecks, SimulatedMotionsAreNeverRefused) {
    const std::pair<const char*, std::shared_ptr<sim::Motion>> motions[] = {
        {"desk", std::make_shared<sim::DeskMotion>(7)}, {"hand", std::make_shared<sim::HandMotion>(7)}};
    for (const auto& [name, motion] : motions) {
        SCOPED_TRACE(name);
        sim::Chip chip;
        test::SteppedClock clock(chip);
        chip.set_motion(motion);
        clock.at(std::chrono::seconds(1));  // booted
        const std::uint8_t ndof = 0x0C;
        ASSERT_EQ(chip.write(0x3D, &ndof, 1), sim::Outcome::Ok);
        int refused = 0;
        for (int i = 0; i < 100000; ++i) {
            clock.at(std::chrono::seconds(1) + (i + 1) * sim::Chip::OUTPUT_PERIOD);
            std::array<std::uint8_t, 45> bytes{};
            ASSERT_EQ(chip.read(0x08, bytes.data(), bytes.size()), sim::Outcome::Ok);
            refused += sample_consistent(OpMode::NDOF, 0x08, bytes.data(), bytes.size()) ? 0 : 1;
        }
        EXPECT_EQ(refused, 0);
    }
}

TEST(SampleChecks, FrequentRefusalsWarnAtMostOnceAMinute) {
    RefusalWatch watch;
    const auto start = MonotonicClock::time_point{} + std::chrono::hours(1);
    std::vector<int> warned_at;
    for (int i = 0; i < 40; ++i) {
        const RefusalVerdict verdict = watch.refused(start + std::chrono::seconds(3 * i));
        if (verdict.warn) warned_at.push_back(i);
        EXPECT_FALSE(verdict.bus_corrupts);  // five take 12 s here: no sign of a corrupting bus
    }
    // The 10th refusal warns; the next window's 10th comes a minute after.
    EXPECT_EQ(warned_at, (std::vector<int>{9, 29}));
    EXPECT_EQ(watch.total(), 40u);
}

TEST(SampleChecks, FiveRefusalsWithinTenSecondsShowABusThatCorrupts) {
    RefusalWatch watch;
    const auto start = MonotonicClock::time_point{} + std::chrono::hours(1);
    // Seconds of each refusal, and whether it (with the four before) shows the bus corrupts.
    const std::vector<std::pair<int, bool>> refusals = {
        {0, false}, {20, false}, {21, false}, {22, false}, {23, false},  // 0 to 23: 23 s for five
        {24, true},                                                      // 20 to 24: five in 4 s
        {40, false}, {41, false}, {42, false}, {43, false}, {49, true},  // 40 to 49: five in 9 s
    };
    for (const auto& [second, corrupts] : refusals) {
        EXPECT_EQ(watch.refused(start + std::chrono::seconds(second)).bus_corrupts, corrupts) << second;
    }
}

TEST(SampleChecks, RefusedReadingsAreCountedAndWarnedAbout) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample s = tilted_board();
    s.quat[0] = static_cast<std::int16_t>(s.quat[0] + 128);  // a low-byte flip of w
    sim->chip->set_sample(s);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sim->device.getQuaternionNoexcept().has_value());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(sim->device.getAllDataNoexcept().has_value());
    EXPECT_TRUE(sim->device.getRawSensorDataNoexcept().has_value());  // no quaternion in it
    EXPECT_EQ(sim->device.getRejectedSamples(), 10u);
    const auto lines = sim->log.lines();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const test::LogRecorder::Line& line) {
        return line.first == LogLevel::Warning && line.second.find("i2c_arm_baudrate") != std::string::npos;
    });
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 0u);  // corruption is no reason to reset
}

// A transport that answers each read of the accelerometer with the next of
// a scripted list of byte runs, and fails once the list is used up.
class ScriptedReads : public Transport {
public:
    explicit ScriptedReads(std::deque<std::vector<std::uint8_t>> reads, int& count)
        : reads_(std::move(reads)), count_(count) {}
    bool open() override { return true; }
    void close() override {}
    bool write8(std::uint8_t, std::uint8_t) override { return true; }
    bool writeLen(std::uint8_t, const std::uint8_t*, std::uint8_t) override { return true; }
    bool read8(std::uint8_t, std::uint8_t&) override { return false; }
    bool readLen(std::uint8_t, std::uint8_t* buffer, std::uint8_t len) override {
        ++count_;
        if (reads_.empty()) return false;
        std::copy(reads_.front().begin(), reads_.front().begin() + len, buffer);
        reads_.pop_front();
        return true;
    }

private:
    std::deque<std::vector<std::uint8_t>> reads_;
    int& count_;
};

TEST(VerifiedReads, SettleFlipsAndUpdatesWithinAFewReads) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes clean = {0x10, 0x00, 0x20, 0x00, 0xD5, 0x03};  // (16, 32, 981) counts
    const auto flipped = [](Bytes bytes, std::initializer_list<int> at) {
        for (int i : at) bytes[i] |= 0x80;
        return bytes;
    };
    Bytes updated = clean;
    updated[0] = 0x11;
    Bytes updated_again = clean;
    updated_again[0] = 0x12;
    Bytes updated_thrice = clean;
    updated_thrice[0] = 0x13;
    struct Case {
        const char* name;
        std::deque<Bytes> reads;
        std::optional<Bytes> delivered;
        int transfers;  // of the first attempt, when it settles
    };
    const Case cases[] = {
        {"two alike", {clean, clean}, clean, 2},
        {"a flip in the second", {clean, flipped(clean, {1})}, clean, 2},
        {"flips in the first", {flipped(clean, {0, 3}), clean}, clean, 2},
        {"a flip in each", {flipped(clean, {0}), flipped(clean, {2}), clean}, clean, 3},
        {"an update in between", {clean, updated, updated}, updated, 3},
        {"an update and a flip", {clean, flipped(updated, {5}), updated}, updated, 3},
        {"never settles", {clean, updated, updated_again, updated_thrice}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int transfers = 0;
        BNO055 device(std::make_unique<ScriptedReads>(c.reads, transfers));
        device.setLogger([](LogLevel, std::string_view) {});
        device.setReadVerification(true);
        const auto v = device.getAccelerometerNoexcept();
        ASSERT_EQ(v.has_value(), c.delivered.has_value());
        if (v) {
            const Vector3 expected = decode::vector(c.delivered->data(), decode::ACCEL_SCALE);
            EXPECT_EQ(v->x, expected.x);
            EXPECT_EQ(v->y, expected.y);
            EXPECT_EQ(v->z, expected.z);
            EXPECT_EQ(transfers, c.transfers);
            EXPECT_EQ(device.getRejectedSamples(), 0u);
        } else {
            // The unsettled attempt counts as one failed attempt, and as one refusal.
            EXPECT_EQ(device.getRejectedSamples(), 1u);
            EXPECT_GE(device.getDiagnostics().read_failures, 1u);
        }
    }
}

// A chip held in NDOF behind a device that never began: no mode checks, so
// the reads, and the chip's seeded flips, are the same on every run.
// `verified`: the caller's choice, or none (the driver's own).
struct CorruptingChip {
    explicit CorruptingChip(std::optional<bool> verified, double flip_rate)
        : chip(std::make_shared<sim::Chip>(test::quick_timing())) {
        chip->set_clock(monotonic_now);
        chip->set_sample(tilted_board());
        const std::uint8_t ndof = 0x0C;
        chip->write(0x3D, &ndof, 1);
        chip->set_msb_flip_rate(flip_rate, 11);
        device.setLogger(log.logger());
        if (verified) device.setReadVerification(*verified);
    }
    // Reads `n` bursts; returns how many were delivered with a byte that
    // differs from the chip's.
    // Only the reads made while verification is (or is not) as `while_verified` asks count.
    int corrupted_of(int n, int& delivered, std::optional<bool> while_verified = std::nullopt) {
        const BNO055::AllData truth = decode::all_burst(sim::output_registers(tilted_board()).data());
        int corrupted = 0;
        delivered = 0;
        for (int i = 0; i < n; ++i) {
            const bool verified_now = device.isReadVerificationActive();
            const auto a = device.getAllDataNoexcept();
            if (!a || (while_verified && verified_now != *while_verified)) continue;
            ++delivered;
            const auto same = [](const Vector3& p, const Vector3& q) { return p.x == q.x && p.y == q.y && p.z == q.z; };
            const bool exact = same(a->accel, truth.accel) && same(a->mag, truth.mag) && same(a->gyro, truth.gyro) &&
                               same(a->euler, truth.euler) && same(a->linear_accel, truth.linear_accel) &&
                               same(a->gravity, truth.gravity) && a->quat.w == truth.quat.w &&
                               a->quat.x == truth.quat.x && a->quat.y == truth.quat.y &&
                               a->quat.z == truth.quat.z && a->temp == truth.temp;
            corrupted += exact ? 0 : 1;
        }
        return corrupted;
    }

    test::FastTime time;
    std::shared_ptr<sim::Chip> chip;
    test::LogRecorder log;
    BNO055 device{std::make_unique<sim::ChipTransport>(chip)};
};

long warnings_containing(const test::LogRecorder& log, const std::string& text) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const test::LogRecorder::Line& line) {
        return line.first == LogLevel::Warning && line.second.find(text) != std::string::npos;
    });
}

// Two reads that carry the same flip agree, so a flip survives verification
// with a chance of p² per byte: at p = 0.2 % and 45 bytes, once in about
// 5,500 bursts. The run is seeded, the same on every machine.
TEST(VerifiedReads, NoCorruptedFieldReachesTheCaller) {
    constexpr int BURSTS = 1000;
    constexpr double FLIP_RATE = 0.002;
    int plain_delivered = 0, verified_delivered = 0;
    CorruptingChip plain(false, FLIP_RATE);
    const int plain_corrupted = plain.corrupted_of(BURSTS, plain_delivered);
    CorruptingChip verified(true, FLIP_RATE);
    const int verified_corrupted = verified.corrupted_of(BURSTS, verified_delivered);
    std::printf("%d bursts at %.1f %% per byte: plain %d delivered, %d corrupted; verified %d delivered, %d corrupted, "
                "%u refused\n",
                BURSTS, FLIP_RATE * 100, plain_delivered, plain_corrupted, verified_delivered, verified_corrupted,
                verified.device.getRejectedSamples());
    EXPECT_GT(plain_corrupted, 0);  // the run corrupts what it is not guarded against
    EXPECT_EQ(verified_corrupted, 0);
    EXPECT_GE(verified_delivered, BURSTS * 99 / 100);
}

TEST(VerifiedReads, StartThemselvesOnABusThatCorruptsUnlessTheCallerChose) {
    constexpr double FLIP_RATE = 0.002;
    const std::string started = "Reads are verified from now on";
    CorruptingChip automatic(std::nullopt, FLIP_RATE);
    EXPECT_FALSE(automatic.device.isReadVerificationActive());
    int delivered_plain = 0, delivered_verified = 0;
    automatic.corrupted_of(300, delivered_plain, false);
    ASSERT_TRUE(automatic.device.isReadVerificationActive());  // 5 refusals within 10 s: a corrupting bus
    EXPECT_EQ(warnings_containing(automatic.log, started), 1);
    EXPECT_EQ(automatic.corrupted_of(1000, delivered_verified, true), 0);
    EXPECT_GE(delivered_verified, 990);
    EXPECT_EQ(warnings_containing(automatic.log, started), 1);  // once, and it stays on

    CorruptingChip plain(false, FLIP_RATE);
    int delivered = 0;
    EXPECT_GT(plain.corrupted_of(1000, delivered), 0);
    EXPECT_FALSE(plain.device.isReadVerificationActive());  // the caller's choice holds
    EXPECT_EQ(warnings_containing(plain.log, started), 0);
    CorruptingChip verified(true, 0.0);
    EXPECT_TRUE(verified.device.isReadVerificationActive());
}

TEST(VerifiedReads, NeverStartOnACleanBus) {
    for (const auto& motion : {std::shared_ptr<sim::Motion>(std::make_shared<sim::DeskMotion>(3)),
                               std::shared_ptr<sim::Motion>(std::make_shared<sim::HandMotion>(3))}) {
        test::FastTime time;
        auto chip = std::make_shared<sim::Chip>(test::quick_timing());
        chip->set_clock(monotonic_now);
        chip->set_motion(motion);
        BNO055 device(std::make_unique<sim::ChipTransport>(chip));
        ASSERT_TRUE(device.begin(OpMode::NDOF));
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(device.getAllDataNoexcept().has_value());
        EXPECT_EQ(device.getRejectedSamples(), 0u);
        EXPECT_FALSE(device.isReadVerificationActive());
    }
}

// Flips bit 7 of the next `n` reads that start at one register, every byte
// of them or one chosen byte.
class FlippingTransport : public sim::ChipTransport {
public:
    using ChipTransport::ChipTransport;
    void flip(std::uint8_t reg, int reads, int byte = -1) {
        reg_ = reg;
        reads_ = reads;
        byte_ = byte;
    }
    bool read8(std::uint8_t reg, std::uint8_t& value) override {
        if (!ChipTransport::read8(reg, value)) return false;
        if (reg == reg_ && reads_ > 0) {
            --reads_;
            value |= 0x80;
        }
        return true;
    }
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) override {
        if (!ChipTransport::readLen(reg, buffer, len)) return false;
        if (reg == reg_ && reads_ > 0) {
            --reads_;
            for (int i = 0; i < len; ++i) buffer[i] |= byte_ < 0 || i == byte_ ? 0x80 : 0x00;
        }
        return true;
    }

private:
    std::atomic<std::uint8_t> reg_{0xFF};
    std::atomic<int> reads_{0}, byte_{-1};
};

struct FlippedBus {
    FlippedBus() {
        auto owned = std::make_unique<FlippingTransport>(chip);
        bus = owned.get();
        device = std::make_unique<BNO055>(std::move(owned));
        chip->set_clock(monotonic_now);
        chip->set_sample(tilted_board());
        device->setLogger(log.logger());
        EXPECT_TRUE(device->begin(OpMode::NDOF));
    }
    test::FastTime time;
    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>(test::quick_timing());
    test::LogRecorder log;
    FlippingTransport* bus = nullptr;
    std::unique_ptr<BNO055> device;
};

// A chip that reset itself reads OPR_MODE 0x00; a flip can only add 0x80.
TEST(Corruption, AModeReadWithItsReservedBitSetIsNoReset) {
    FlippedBus rig;
    rig.bus->flip(0x3D, 2);  // 0x8C twice, then the true 0x0C
    rig.device->setMode(OpMode::NDOF);  // checks the chip's mode first
    EXPECT_EQ(rig.device->getDiagnostics().reconnect_attempts, 0u);
    EXPECT_EQ(rig.log.count("BNO055 lost its configuration (OPR_MODE 0x8C instead of 0x0C); restoring it"), 0);

    rig.chip->power_cycle();  // a real reset, read once as 0x80
    while (rig.chip->booting()) sleep_for(std::chrono::milliseconds(5));
    rig.bus->flip(0x3D, 1);
    rig.device->setMode(OpMode::NDOF);
    EXPECT_EQ(rig.device->getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(rig.log.count("BNO055 lost its configuration (OPR_MODE 0x00 instead of 0x0C); restoring it"), 1);
}

TEST(Corruption, OffsetsReadForAFileMustAgreeTwice) {
    FlippedBus rig;
    rig.device->setSensorOffsets(OffsetsBlock{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                              0xE8, 0x03});
    const std::string path = ::testing::TempDir() + "tarsio-corrupted-offsets.cal";
    std::remove(path.c_str());
    rig.bus->flip(0x55, 1, 4);  // one byte of the first read
    EXPECT_FALSE(rig.device->saveCalibrationFile(path));
    EXPECT_EQ(rig.log.count("BNO055 offsets read differently twice (corrupted on the bus); not taken"), 1);
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
    ASSERT_TRUE(rig.device->saveCalibrationFile(path));
    OffsetsBlock saved{};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fread(saved.data(), 1, saved.size(), file), saved.size());
    std::fclose(file);
    EXPECT_EQ(saved[4], 5);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace tarsio
