// Bring-up: detection, software reset, boot wait, configuration and mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool contains(const Strings& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(Begin, HealthyChipGetsTheBringUpSequence) {
    test::SimDevice sim{test::quick_timing(), test::Pace::Real};
    const auto start = Clock::now();
    ASSERT_TRUE(sim.device.begin(OpMode::NDOF));
    // 600 + 50 + 10 + 10 + 10 + 20 ms of fixed waits, plus 19 ms and 7 ms of mode switches.
    EXPECT_GE(Clock::now() - start, milliseconds(726));

    const Strings events = test::all_events(sim.chip->trace());
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ((Strings{events[0], events[1], events[2], events[3], events[4]}),
              (Strings{"open", "R00", "W3D=00", "W3F=20", "R00"}));
    EXPECT_EQ(test::acked_writes(sim.chip->trace()),
              (Strings{"W3D=00", "W3F=20", "W3E=00", "W07=00", "W3B=00", "W3F=00", "W3D=0C"}));
    EXPECT_EQ(sim.chip->peek(0, 0x3D), 0x0C);
    EXPECT_EQ(sim.chip->peek(0, 0x3B), 0x00);
    const Diagnostics d = sim.device.getDiagnostics();
    EXPECT_EQ(d.read_failures + d.write_failures + d.reconnect_attempts, 0u);
    EXPECT_TRUE(sim.log.lines().empty());
}

TEST(Begin, AmgModeOverclocksTheSensorsOnPageOneAndReturnsToPageZero) {
    test::SimDevice sim;
    ASSERT_TRUE(sim.device.begin(OpMode::AMG));
    EXPECT_EQ(test::acked_writes(sim.chip->trace()),
              (Strings{"W3D=00", "W3F=20", "W3E=00", "W07=00", "W3B=00", "W3F=00", "W07=01", "p1:W08=1D",
                       "p1:W0A=00", "p1:W0B=00", "p1:W07=00", "W3D=07"}));
    EXPECT_EQ(sim.chip->peek(1, 0x08), 0x1D);  // accepted: written in Config mode
    EXPECT_EQ(sim.chip->peek(0, 0x07), 0x00);
    EXPECT_EQ(sim.log.count("AMG mode: overclocking sub-sensors to maximum physical ODR."), 1);
}

TEST(Begin, OtherModesNeverTouchPageOne) {
    for (OpMode mode : {OpMode::Config, OpMode::AccGyro, OpMode::IMUPlus, OpMode::NDOF}) {
        test::SimDevice sim;
        ASSERT_TRUE(sim.device.begin(mode));
        for (const auto& write : test::acked_writes(sim.chip->trace())) {
            EXPECT_NE(write, "W07=01");
            EXPECT_EQ(write.rfind("p1:", 0), std::string::npos);
        }
        EXPECT_EQ(sim.chip->peek(0, 0x3D), static_cast<std::uint8_t>(mode));
    }
}

// Real pace for the counts: the polls also end on a time budget, which fast
// time would let a sanitizer's slowness use up.
TEST(Begin, WrongChipIdFailsAfterHundredReadsWithoutReconnecting) {
    test::SimDevice sim{test::quick_timing(), test::Pace::Real};
    sim.chip->set_chip_id(0x32);
    EXPECT_FALSE(sim.device.begin(OpMode::NDOF));
    const auto trace = sim.chip->trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const auto& e) { return e.event == sim::Event::Read; }),
              100);
    EXPECT_TRUE(test::acked_writes(trace).empty());
    EXPECT_EQ(sim.log.count("BNO055 not detected. Found ID: 0x32"), 1);
    EXPECT_EQ(sim.device.getDiagnostics().reconnect_attempts, 0u);
}

TEST(Begin, UnopenableBusFailsAtOnce) {
    test::SimDevice sim;
    sim.chip->set_bus_openable(false);
    EXPECT_FALSE(sim.device.begin(OpMode::NDOF));
    EXPECT_EQ(test::all_events(sim.chip->trace()), (Strings{"open!"}));
    const Diagnostics d = sim.device.getDiagnostics();
    EXPECT_EQ(d.read_failures + d.write_failures + d.reconnect_attempts, 0u);
}

// Detection polls without escalating each try; a chip that never answers
// gets a single reconnect, then begin gives up.
TEST(Begin, SilentChipGetsOneReconnectThenTheDetectionMessage) {
    test::SimDevice sim{test::quick_timing(), test::Pace::Real};
    sim.chip->set_present(false);
    EXPECT_FALSE(sim.device.begin(OpMode::NDOF));
    const Diagnostics d = sim.device.getDiagnostics();
    EXPECT_EQ(d.read_failures, 100u);
    EXPECT_EQ(d.reconnect_attempts, 1u);
    EXPECT_EQ(d.write_failures, 0u);
    EXPECT_EQ(sim.log.count("BNO055 not detected. Found ID: 0x0"), 1);
    EXPECT_EQ(sim.log.count("I2C/UART read failed, retrying..."), 0);
}

TEST(Begin, ChipThatAppearsDuringDetectionIsTakenThroughTheReconnect) {
    test::SimDevice sim;
    sim.chip->set_present(false);
    sim.device.setLogger([&](LogLevel, std::string_view text) {
        if (text == "Attempting to reconnect I2C and reinitialize BNO055...") sim.chip->set_present(true);
    });
    EXPECT_TRUE(sim.device.begin(OpMode::NDOF));
    EXPECT_EQ(sim.device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(sim.chip->peek(0, 0x3D), 0x0C);
}

// A transport that, once the chip was reset, reads a foreign ID from it.
class ForeignAfterReset : public sim::ChipTransport {
public:
    using ChipTransport::ChipTransport;
    bool write8(std::uint8_t reg, std::uint8_t value) override {
        if (reg == 0x3F && value == 0x20) reset_ = true;
        return ChipTransport::write8(reg, value);
    }
    bool read8(std::uint8_t reg, std::uint8_t& value) override {
        const bool ok = ChipTransport::read8(reg, value);
        if (ok && reg == 0x00 && reset_) value = 0x00;
        return ok;
    }

private:
    bool reset_ = false;
};

TEST(Begin, ChipThatDoesNotComeBackAfterTheResetFails) {
    auto chip = std::make_shared<sim::Chip>(test::quick_timing());
    test::LogRecorder log;
    BNO055 device(std::make_unique<ForeignAfterReset>(chip));
    device.setLogger(log.logger());
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(log.count("BNO055 did not respond after software reset"), 1);
    // No configuration after the reset.
    EXPECT_EQ(test::acked_writes(chip->trace()), (Strings{"W3D=00", "W3F=20"}));
}

// With the chip's real boot time the first ID read after the 600 ms wait
// fails; the single-attempt read escalates to a reconnect, and begin still
// ends with the chip in the requested mode.
// The realistic boot outlasts the 600 ms wait: the boot polls bridge it,
// with no warning and no second reset.
TEST(Begin, RealisticBootTimeCostsNoWarningAndNoSecondReset) {
    test::SimDevice sim{sim::Timing{}};
    ASSERT_TRUE(sim.device.begin(OpMode::NDOF));
    const Diagnostics d = sim.device.getDiagnostics();
    EXPECT_EQ(d.read_failures + d.write_failures + d.reconnect_attempts, 0u);
    EXPECT_TRUE(sim.log.lines().empty());
    int resets = 0;
    for (const auto& write : test::acked_writes(sim.chip->trace())) resets += write == "W3F=20";
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(sim.chip->peek(0, 0x3D), 0x0C);
}

TEST(Begin, ResetRepeatsBeginWithTheLastRequestedMode) {
    auto sim = test::started_device(OpMode::Config);
    ASSERT_TRUE(sim->device.reset());
    EXPECT_EQ(sim->log.lines().front().second, "Performing hardware reset...");
    EXPECT_EQ(test::acked_writes(sim->chip->trace()).back(), "W3D=00");

    sim->device.setMode(OpMode::NDOF);
    sim->chip->clear_trace();
    ASSERT_TRUE(sim->device.reset());
    const Strings writes = test::acked_writes(sim->chip->trace());
    EXPECT_TRUE(contains(writes, "W3F=20"));
    EXPECT_EQ(writes.back(), "W3D=0C");
}

}  // namespace
}  // namespace tarsio
