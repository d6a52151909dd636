// A chip that resets itself mid-run gets the whole cached configuration back
// from the next transfer that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "eventually.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"
#include "tarsio/sim/transport.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;

// Real pace: the test rests on the chip's silence outlasting the driver's
// attempts, which fast time would shrink below an emulator's transfer cost.
TEST(Recovery, SpontaneousResetIsRepairedByTheNextFailingTransfer) {
    auto sim = test::started_device(OpMode::Config, test::Pace::Real);
    sim->device.setAxisRemap(AxisMapConfig::P3);
    sim->device.setAxisSign(AxisMapSign::P3);
    sim->device.setExtCrystalUse(true);
    OffsetsBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 3);
    sim->device.setSensorOffsets(block);
    sim->device.setMode(OpMode::NDOF);

    // Brown-out: configuration gone, and the chip silent long enough for the
    // temperature read's three attempts to fail.
    sim->chip->set_boot_time(std::chrono::milliseconds(200));
    sim->chip->power_cycle();
    sim->chip->clear_trace();
    EXPECT_TRUE(sim->device.getTemperatureNoexcept().has_value());

    EXPECT_EQ(test::acked_writes(sim->chip->trace()),
              (Strings{"W3F=20", "W3E=00", "W07=00", "W3F=80", "W3B=00", "W3D=00", "W41=21", "W42=02", "W55=[22]",
                       "W3D=0C"}));
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    EXPECT_EQ(sim->chip->peek(0, 0x41), 0x21);
    EXPECT_EQ(sim->chip->peek(0, 0x42), 0x02);
    EXPECT_EQ(sim->chip->peek(0, 0x3F), 0x80);
    EXPECT_EQ(sim->chip->peek(0, 0x3B), 0x00);
    for (std::size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(sim->chip->peek(0, static_cast<std::uint8_t>(0x55 + i)), block[i]);
    }
    const Diagnostics d = sim->device.getDiagnostics();
    EXPECT_EQ(d.reconnect_attempts, 1u);
    EXPECT_EQ(d.read_failures, 3u);
}

TEST(Recovery, ReadingsKeepFlowingOnAFlakyBus) {
    auto sim = test::started_device(OpMode::NDOF);
    // One transfer in ten fails: about twenty failures over these reads, while
    // six in a row (all of a burst's attempts and its reopen) come once in a
    // million. The seed alone does not fix which transfers fail, since the
    // device's own workers draw from the same sequence when they run.
    sim->chip->set_failure_rate(0.1, 42);
    int delivered = 0;
    for (int i = 0; i < 200; ++i) delivered += sim->device.getAllDataNoexcept().has_value() ? 1 : 0;
    EXPECT_EQ(delivered, 200);
    EXPECT_GT(sim->device.getDiagnostics().read_failures, 0u);
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 0u);
}

// Recoveries include second-long reconnects: a longer wait than the usual.
template <typename Condition>
bool eventually(Condition condition) {
    return test::eventually(condition, std::chrono::seconds(20));
}

// A sample with every output set, so that zeros can only come from a chip
// that lost its configuration.
sim::Sample distinct_sample() {
    sim::Sample s;
    s.accel[0] = 123;
    s.mag[1] = -456;
    s.euler[0] = 1440;
    s.quat[0] = 11585;  // 0.7071: a turn of 90° about z
    s.quat[3] = 11585;
    return s;
}

// Only the workers read: the chip resets itself, nothing fails on the bus,
// and yet the configuration comes back and no reset-state sample is handed on.
TEST(Recovery, ChipThatResetsUnderTheWorkersIsNoticedAndRestored) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->device.setAxisRemap(AxisMapConfig::P3);
    sim->chip->set_sample(distinct_sample());
    std::mutex mutex;
    std::vector<BNO055::AllData> all;
    std::vector<BNO055::RawSensorData> raw;
    ASSERT_TRUE(sim->device.startAsyncReading(50.0, [&](const BNO055::AllData& a) {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(a);
    }));
    ASSERT_TRUE(sim->device.startRawAsyncReading(100.0, [&](const BNO055::RawSensorData& r) {
        std::lock_guard<std::mutex> lock(mutex);
        raw.push_back(r);
    }));
    ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> lock(mutex); return all.size() >= 3; }));
    const auto reset_at = monotonic_now();
    sim->chip->power_cycle();
    ASSERT_TRUE(eventually([&] { return sim->device.getDiagnostics().reconnect_attempts >= 1; }));
    const auto noticed_after = monotonic_now() - reset_at;
    const std::size_t before = [&] { std::lock_guard<std::mutex> lock(mutex); return all.size(); }();
    ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> lock(mutex); return all.size() >= before + 3; }));
    sim->device.stopAsyncReading();
    sim->device.stopRawAsyncReading();

    EXPECT_EQ(sim->log.count("BNO055 lost its configuration (OPR_MODE 0x00 instead of 0x0C); restoring it"), 1);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    EXPECT_EQ(sim->chip->peek(0, 0x41), 0x21);
    std::printf("reset noticed and repaired %.3f s after it happened (driver clock)\n",
                std::chrono::duration<double>(noticed_after).count());
    for (const auto& a : all) {
        EXPECT_FLOAT_EQ(a.quat.w, 11585.0f / 16384.0f);
        EXPECT_FLOAT_EQ(a.accel.x, 1.23f);
    }
    for (const auto& r : raw) EXPECT_FLOAT_EQ(r.accel.x, 1.23f);
}

// A mode change right after a quick reset would write its mode over the
// reset state and hide the loss from every later check: it checks first.
TEST(Recovery, ResetIsNoticedBeforeAModeChangeCouldHideIt) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->device.setSensorOffsets(OffsetsBlock{1, 2, 3});
    sim->chip->power_cycle();
    ASSERT_TRUE(eventually([&] { return !sim->chip->booting(); }));
    sim->device.setAxisSign(AxisMapSign::P2);
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(sim->log.count("BNO055 lost its configuration (OPR_MODE 0x00 instead of 0x0C); restoring it"), 1);
    EXPECT_EQ(sim->chip->peek(0, 0x56), 2);
    EXPECT_EQ(sim->chip->peek(0, 0x42), 0x06);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
}

// A transport whose chip resets itself once, right before the armed
// register is written, and has booted again by the time the write goes out.
class ResettingBeforeWrite final : public sim::ChipTransport {
public:
    ResettingBeforeWrite(std::shared_ptr<sim::Chip> chip, std::uint8_t reg)
        : ChipTransport(chip), chip_(std::move(chip)), reg_(reg) {}
    bool write8(std::uint8_t reg, std::uint8_t value) override {
        if (reg == reg_ && armed.exchange(false)) {
            chip_->power_cycle();
            EXPECT_TRUE(eventually([&] { return !chip_->booting(); }));
        }
        return ChipTransport::write8(reg, value);
    }
    std::atomic<bool> armed{false};

private:
    std::shared_ptr<sim::Chip> chip_;
    std::uint8_t reg_;
};

// A chip that resets inside a bracket boots into Config, the mode the
// bracket had it in, so the mode cannot show the loss; its units can.
TEST(Recovery, ResetInsideABracketIsNoticedWhenTheBracketEnds) {
    auto chip = std::make_shared<sim::Chip>(test::quick_timing());
    auto transport = std::make_unique<ResettingBeforeWrite>(chip, 0x42);
    ResettingBeforeWrite& resetting = *transport;
    BNO055 device(std::move(transport));
    test::LogRecorder log;
    device.setLogger(log.logger());
    ASSERT_TRUE(device.begin(OpMode::NDOF));
    device.setSensorOffsets(OffsetsBlock{1, 2, 3});
    resetting.armed = true;
    device.setAxisSign(AxisMapSign::P2);
    EXPECT_FALSE(resetting.armed);
    EXPECT_EQ(device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(log.count("BNO055 lost its configuration (UNIT_SEL 0x80 instead of 0x00); restoring it"), 1);
    EXPECT_EQ(chip->peek(0, 0x3B), 0x00);
    EXPECT_EQ(chip->peek(0, 0x56), 2);
    EXPECT_EQ(chip->peek(0, 0x42), 0x06);
    EXPECT_EQ(chip->peek(0, 0x3D), 0x0C);
}

TEST(Recovery, ModeCheckCostsAboutOneReadPerSecond) {
    auto sim = test::started_device(OpMode::NDOF);
    std::atomic<int> samples{0};
    const auto start = monotonic_now();
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [&](const BNO055::AllData&) { ++samples; }));
    ASSERT_TRUE(eventually([&] { return monotonic_now() - start >= std::chrono::seconds(5); }));
    sim->device.stopAsyncReading();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - start).count();
    int mode_reads = 0, bursts = 0;
    for (const auto& event : test::all_events(sim->chip->trace())) {
        mode_reads += event == "R3D";
        bursts += event == "R08";
    }
    EXPECT_GE(mode_reads, 1);
    EXPECT_LE(mode_reads, seconds + 1);  // a count, not a time: a slow machine only lowers it
    // One burst per sample; the read under way at the stop hands on none.
    EXPECT_GE(bursts, samples.load());
    EXPECT_LE(bursts, samples.load() + 1);
}

// Right after a reset the first restore write meets a bus overrun: that
// reconnect gives up, and the next operation finishes the restore before
// it reports success.
TEST(Recovery, RestoreCutShortIsRedoneBeforeTheNextSuccess) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->device.setAxisRemap(AxisMapConfig::P3);
    bool first_reconnect = true;
    sim->device.setLogger([&](LogLevel, std::string_view text) {
        if (text == "Attempting to reconnect I2C and reinitialize BNO055..." && first_reconnect) {
            first_reconnect = false;
            sim->chip->fail_register(0x3E, 1);  // PWR_MODE, the restore's first write
        }
    });
    sim->chip->power_cycle();
    sim->chip->fail_register(0x35, 3);
    EXPECT_THROW(sim->device.getCalibrationStatus(), IMUError);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x00);  // at reset values

    EXPECT_TRUE(sim->device.getTemperatureNoexcept().has_value());
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 2u);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    EXPECT_EQ(sim->chip->peek(0, 0x41), 0x21);
}

TEST(Recovery, ReconnectInAmgModeRestoresThePageOneSensorConfiguration) {
    auto sim = test::started_device(OpMode::AMG);
    const std::vector<std::string> writes = test::writes_of_forced_reconnect(*sim);
    EXPECT_EQ(writes, (Strings{"W3F=20", "W3E=00", "W07=00", "W3F=00", "W3B=00", "W3D=00", "W41=24", "W42=00",
                               "W07=01", "p1:W08=1D", "p1:W0A=00", "p1:W0B=00", "p1:W07=00", "W3D=07"}));
    EXPECT_EQ(sim->chip->peek(1, 0x08), 0x1D);
    EXPECT_EQ(sim->chip->peek(0, 0x07), 0x00);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x07);
}

// Brackets from two threads and the AllData worker's auto-save bracket:
// the chip and the cache always end in the mode from before them all.
TEST(Recovery, OverlappingBracketsReturnToTheModeFromBefore) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample calibrated;
    calibrated.calib_stat = 0xFF;
    sim->chip->set_sample(calibrated);
    ASSERT_TRUE(sim->device.startAsyncReading(200.0, [](const BNO055::AllData&) {}));
    const auto brackets = [&](int which) {
        for (int i = 0; i < 30; ++i) {
            if (which == 0) sim->device.setAxisRemap(i % 2 ? AxisMapConfig::P0 : AxisMapConfig::P1);
            if (which == 1) sim->device.setSensorOffsets(OffsetsBlock{});
            if (which == 2) sim->device.setExtCrystalUse(i % 2 == 0);
            if (which == 3) static_cast<void>(sim->device.saveCalibrationFile(::testing::TempDir() + "brackets.cal"));
        }
    };
    std::thread a(brackets, 0), b(brackets, 1), c(brackets, 2), d(brackets, 3);
    a.join();
    b.join();
    c.join();
    d.join();
    sim->device.stopAsyncReading();
    EXPECT_EQ(sim->device.getMode(), OpMode::NDOF);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
}

TEST(Recovery, ConfigurationWriteThatFailsForGoodFailsBegin) {
    test::SimDevice sim;
    sim.chip->fail_register(0x3E, 10);  // PWR_MODE, also the reconnect's first restore write
    EXPECT_FALSE(sim.device.begin(OpMode::NDOF));
    EXPECT_EQ(sim.log.count("BNO055 configuration write failed: PWR_MODE"), 1);
    EXPECT_EQ(sim.log.count("I2C/UART write failed permanently"), 1);
}

}  // namespace
}  // namespace tarsio
