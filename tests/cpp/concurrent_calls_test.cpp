// Calls from many threads on one device: no thread's call makes another's
// fail, retry or reconnect, the chip keeps its calibration, and it ends in
// the configuration last set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "sim_fixture.hpp"
#include "tarsio/sim/calibration_motion.hpp"

namespace tarsio {
namespace {

using std::chrono::milliseconds;

// A chip with the real chip's boot and mode timing, begun in NDOF and taken
// through the calibration routine until it is fully calibrated.
std::unique_ptr<test::SimDevice> calibrated_device() {
    auto sim = std::make_unique<test::SimDevice>(sim::Timing{}, test::Pace::Fast);
    sim->chip->set_motion(std::make_shared<sim::CalibrationMotion>(0));
    EXPECT_TRUE(sim->device.begin(OpMode::NDOF));
    // The deadline ends the wait for a chip that never calibrates. Running out of time fails
    // nothing here; the caller checks the status itself at the end.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sim->device.getCalibrationStatus().isFullyCalibrated() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    sim->log.clear();
    return sim;
}

// Turns an IMUError into an ordinary false, so a throwing call is tallied like any other failed
// read. Left uncaught in a reader thread, it would end the whole program through std::terminate.
template <typename Call>
bool succeeds(Call call) {
    try {
        return call();
    } catch (const IMUError&) {
        return false;
    }
}

// Every kind of read a caller can make; true when it delivered.
struct Read {
    const char* name;
    std::function<bool(BNO055&)> call;
};

const Read READS[] = {
    {"accelerometer", [](BNO055& d) { return d.getAccelerometerNoexcept().has_value(); }},
    {"magnetometer", [](BNO055& d) { return d.getMagnetometerNoexcept().has_value(); }},
    {"gyroscope", [](BNO055& d) { return d.getGyroscopeNoexcept().has_value(); }},
    {"euler", [](BNO055& d) { return d.getEulerAnglesNoexcept().has_value(); }},
    {"linear acceleration", [](BNO055& d) { return d.getLinearAccelerationNoexcept().has_value(); }},
    {"gravity", [](BNO055& d) { return d.getGravityNoexcept().has_value(); }},
    {"quaternion", [](BNO055& d) { return d.getQuaternionNoexcept().has_value(); }},
    {"temperature", [](BNO055& d) { return d.getTemperatureNoexcept().has_value(); }},
    {"all data", [](BNO055& d) { return d.getAllDataNoexcept().has_value(); }},
    {"raw", [](BNO055& d) { return d.getRawSensorDataNoexcept().has_value(); }},
    {"calibration status", [](BNO055& d) { return succeeds([&] { return d.getCalibrationStatus().sys <= 3; }); }},
    {"mode", [](BNO055& d) { return succeeds([&] { return d.getMode() <= OpMode::NDOF; }); }},
    {"offsets", [](BNO055& d) {
         // This read switches the chip to Config and back, so a data read let in halfway would
         // meet a chip whose outputs hold no data.
         OffsetsBlock block{};
         return d.getSensorOffsets(block);
     }},
};

struct Tally {
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
};

// A profile a chip could hold (small positive fields) that no other
// iteration writes.
OffsetsBlock offsets_of(int iteration) {
    OffsetsBlock block{};
    // Only the low bytes are set, so each 16-bit field stays small and positive. In round 0 the
    // fields run 1, 7, 13 up to 61; in round 23 they run from 24 to 84, far below the 255 a byte
    // holds. The first byte alone, iteration + 1, tells the rounds apart.
    for (std::size_t i = 0; i < block.size(); i += 2) block[i] = static_cast<std::uint8_t>(iteration + 3 * i + 1);
    return block;
}

// The last round is 23, and 23 % 3 = 2 picks NDOF, the mode the final check expects by name. Keep
// the count a multiple of 3, or change that check too; the remap, sign, crystal and offsets checks
// work out their values from the last round.
constexpr int SETTER_ROUNDS = 24;
const AxisMapConfig REMAPS[] = {AxisMapConfig::P0, AxisMapConfig::P1};
const AxisMapSign SIGNS[] = {AxisMapSign::P6, AxisMapSign::P1};
const OpMode FUSION_MODES[] = {OpMode::IMUPlus, OpMode::NDOF_FMC_Off, OpMode::NDOF};

TEST(ConcurrentCalls, SettersReadersAndWorkersNeverBreakOneAnother) {
    auto sim = calibrated_device();
    BNO055& device = sim->device;
    const std::string profile = ::testing::TempDir() + "tarsio-concurrent-calls.cal";
    device.enableAutoCalibration(::testing::TempDir() + "tarsio-concurrent-auto.cal");
    std::atomic<int> all_data{0}, raw{0}, interrupts{0};
    ASSERT_TRUE(device.startAsyncReading(100.0, [&](const BNO055::AllData&) { ++all_data; }));
    ASSERT_TRUE(device.startRawAsyncReading(100.0, [&](const BNO055::RawSensorData&) { ++raw; }));
    ASSERT_TRUE(device.startInterruptDrivenReading(17, [&](const BNO055::RawSensorData&) { ++interrupts; }));

    std::atomic<bool> setting{true};
    // One tally for each reader, made at full size at once: atomics can be neither copied nor
    // moved, so the vector could not grow.
    std::vector<Tally> tallies(std::size(READS));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(READS); ++i) {
        readers.emplace_back([&, i] {
            while (setting) {
                ++tallies[i].calls;
                if (!READS[i].call(device)) ++tallies[i].failures;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Each setter gets a thread of its own and no two of them set the same thing, so each setting
    // must end as its own thread's last round left it, however the threads interleave.
    const std::vector<std::function<void(int)>> setters = {
        [&](int i) { device.setAxisRemap(REMAPS[i % 2]); },
        [&](int i) { device.setAxisSign(SIGNS[i % 2]); },
        [&](int i) { device.setExtCrystalUse(i % 2 == 1); },
        [&](int i) {
            // Suspended, the chip measures nothing: no other thread changes the mode meanwhile.
            if (i % 4 == 1) {
                // Happens in rounds 1, 5, 9 and so on to 21, not in the last, 23; the chip is back
                // in normal power before the mode is set.
                device.enterSuspendMode();
                device.enterNormalMode();
            }
            device.setMode(FUSION_MODES[i % 3]);
        },
        [&](int i) {
            // Saving reads the offsets from the chip and loading sets them again, so a mix-up in
            // either would leave something other than this round's block. No other thread here
            // uses the profile file.
            device.setSensorOffsets(offsets_of(i));
            EXPECT_TRUE(device.saveCalibrationFile(profile));
            EXPECT_TRUE(device.loadCalibrationFile(profile));
        },
    };
    std::vector<std::thread> setter_threads;
    for (const auto& set : setters) {
        setter_threads.emplace_back([&set] {
            for (int i = 0; i < SETTER_ROUNDS; ++i) set(i);
        });
    }
    for (std::thread& t : setter_threads) t.join();
    // Cleared only after the setters are done, so the readers keep calling through every change.
    setting = false;
    for (std::thread& t : readers) t.join();
    device.stopAsyncReading();
    device.stopRawAsyncReading();
    device.stopInterruptDrivenReading();

    for (std::size_t i = 0; i < std::size(READS); ++i) {
        // Without at least one call, the zero failures below would prove nothing.
        EXPECT_GT(tallies[i].calls, 0) << READS[i].name;
        EXPECT_EQ(tallies[i].failures, 0) << READS[i].name << " failed in " << tallies[i].calls << " calls";
    }
    EXPECT_GT(all_data, 0);
    EXPECT_GT(raw, 0);
    EXPECT_GT(interrupts, 0);
    // A call that succeeded after a retry or a reconnect looks fine in the tallies; the driver's
    // counters show it.
    const Diagnostics diagnostics = device.getDiagnostics();
    EXPECT_EQ(diagnostics.read_failures, 0u);
    EXPECT_EQ(diagnostics.write_failures, 0u);
    EXPECT_EQ(diagnostics.reconnect_attempts, 0u);
    EXPECT_EQ(device.getRejectedSamples(), 0u);
    EXPECT_TRUE(device.getCalibrationStatus().isFullyCalibrated());
    // Suspended, the chip is in Config mode, and a read then is told so once.
    const std::string suspended =
        "the chip is in Config mode: its outputs hold no data until a mode is set (begin() or set_mode())";
    std::vector<std::string> warnings;
    for (const auto& [level, text] : sim->log.lines()) {
        if (level >= LogLevel::Warning && text != suspended) warnings.push_back(text);
    }
    EXPECT_EQ(warnings.size(), 0u) << "the first: " << (warnings.empty() ? "" : warnings.front());

    // The configuration each setter thread set last.
    const int last = SETTER_ROUNDS - 1;
    EXPECT_EQ(sim->chip->peek(0, 0x3D), static_cast<std::uint8_t>(OpMode::NDOF));
    EXPECT_EQ(sim->chip->peek(0, 0x3E), 0x00);
    EXPECT_EQ(sim->chip->peek(0, 0x41), static_cast<std::uint8_t>(REMAPS[last % 2]));
    EXPECT_EQ(sim->chip->peek(0, 0x42), static_cast<std::uint8_t>(SIGNS[last % 2]));
    EXPECT_EQ(sim->chip->peek(0, 0x3F) & 0x80, last % 2 == 1 ? 0x80 : 0x00);
    const OffsetsBlock expected = offsets_of(last);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sim->chip->peek(0, static_cast<std::uint8_t>(0x55 + i)), expected[i]) << "offsets byte " << i;
    }
}

// The (remap, sign) pair each data read met: the chip's registers as the
// trace's acknowledged writes left them at that read.
std::vector<std::pair<int, int>> frames_of_reads(const std::vector<sim::TraceEntry>& trace, int remap, int sign) {
    constexpr std::uint8_t FIRST_DATA = 0x08, LAST_DATA = 0x2D;
    std::vector<std::pair<int, int>> frames;
    for (const sim::TraceEntry& entry : trace) {
        // Page 1 uses the same addresses for other registers, a write that was not acknowledged
        // does not count as a change, and bytes[0] needs at least one byte.
        if (entry.page != 0 || entry.outcome != sim::Outcome::Ok || entry.bytes.empty()) continue;
        if (entry.event == sim::Event::Write && entry.reg == 0x41) remap = entry.bytes[0];
        if (entry.event == sim::Event::Write && entry.reg == 0x42) sign = entry.bytes[0];
        if (entry.event == sim::Event::Read && entry.reg >= FIRST_DATA && entry.reg <= LAST_DATA) {
            // Records the pair as it stands at this point in the trace: after W41=21 and before
            // W42=04, a read would be recorded with the new remap and the old sign.
            frames.emplace_back(remap, sign);
        }
    }
    return frames;
}

// Two threads set two placements over and over while a third reads: every
// read meets one placement's remap with that placement's signs, and the chip
// ends holding one placement whole.
TEST(ConcurrentCalls, TwoPlacementsSetAtOnceNeverMix) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->chip->set_tracing(true);
    sim->chip->clear_trace();
    // A read that got in halfway from P7 to P0 would meet 0x21 with 0x05, which is none of these
    // pairs. P1 is allowed because the reader may start before either placement is set.
    const std::pair<int, int> p0{0x21, 0x04}, p7{0x24, 0x05}, p1{0x24, 0x00};  // P1: the chip's own
    std::atomic<bool> setting{true};
    std::thread reader([&] {
        while (setting) static_cast<void>(sim->device.getAccelerometerNoexcept());
    });
    std::thread to_p0([&] {
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(sim->device.setPlacement(0));
    });
    std::thread to_p7([&] {
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(sim->device.setPlacement(7));
    });
    to_p0.join();
    to_p7.join();
    setting = false;
    reader.join();
    // The trace was cleared before any placement was set, so the replay starts from the chip's own
    // pair.
    const auto frames = frames_of_reads(sim->chip->trace(), p1.first, p1.second);
    // The loop below passes on an empty list, so enough reads must have been recorded first.
    EXPECT_GT(frames.size(), 10u);
    for (const auto& [remap, sign] : frames) {
        const std::pair<int, int> frame{remap, sign};
        EXPECT_TRUE(frame == p0 || frame == p7 || frame == p1) << remap << "/" << sign;
    }
    // P1 no longer counts here: after 80 placements the chip must hold one of the two that were
    // set.
    const std::pair<int, int> held{sim->chip->peek(0, 0x41), sim->chip->peek(0, 0x42)};
    EXPECT_TRUE(held == p0 || held == p7);
}

}  // namespace
}  // namespace tarsio
