// Operating and power modes and the clock source.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Modes, SetModeWaitsForTheSwitch) {
    auto sim = test::started_device(OpMode::NDOF, test::Pace::Real);
    const std::pair<OpMode, milliseconds> cases[] = {
        {OpMode::Config, milliseconds(19)}, {OpMode::NDOF, milliseconds(7)},
        {OpMode::Config, milliseconds(19)}, {OpMode::AccOnly, milliseconds(7)},
    };
    for (const auto& [mode, wait] : cases) {
        const auto start = Clock::now();
        sim->device.setMode(mode);
        EXPECT_GE(Clock::now() - start, wait);
        EXPECT_EQ(sim->chip->peek(0, 0x3D), static_cast<std::uint8_t>(mode));
    }
    EXPECT_EQ(sim->device.getDiagnostics().write_failures, 0u);
}

TEST(Modes, ValuesThatAreNoOperatingModeAreRefused) {
    auto sim = test::started_device(OpMode::NDOF);
    for (const int value : {13, 200, 255}) {
        SCOPED_TRACE(value);
        const auto mode = static_cast<OpMode>(value);
        sim->device.setMode(mode);
        EXPECT_FALSE(sim->device.begin(mode));
        EXPECT_EQ(sim->log.count("Invalid operating mode: " + std::to_string(value)), 2);
    }
    EXPECT_TRUE(test::acked_writes(sim->chip->trace()).empty());
    EXPECT_EQ(sim->device.getMode(), OpMode::NDOF);
}

TEST(Modes, SetModeOnADeadBusStillCachesTheMode) {
    auto sim = test::started_device(OpMode::Config);
    test::unplug(*sim->chip);
    sim->device.setMode(OpMode::NDOF);
    EXPECT_EQ(sim->device.getDiagnostics().write_failures, 4u);
    ASSERT_FALSE(sim->log.lines().empty());
    EXPECT_EQ(sim->log.lines().back().second, "I2C/UART write failed permanently");
    sim->chip->set_present(true);
    sim->chip->set_bus_openable(true);
    EXPECT_EQ(test::writes_of_forced_reconnect(*sim).back(), "W3D=0C");
}

TEST(Modes, GetModeReturnsTheWholeByteOrThrows) {
    auto sim = test::started_device(OpMode::NDOF);
    EXPECT_EQ(sim->device.getMode(), OpMode::NDOF);
    const std::uint8_t no_enumerator = 0x0D;
    ASSERT_EQ(sim->chip->write(0x3D, &no_enumerator, 1), sim::Outcome::Ok);
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(static_cast<int>(sim->device.getMode()), 13);

    test::unplug(*sim->chip);
    try {
        sim->device.getMode();
        ADD_FAILURE() << "no exception";
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to get OPR_MODE");
    }
    EXPECT_EQ(sim->device.getDiagnostics().read_failures, 4u);
}

// A suspend passes through Config; the wake returns to the mode in use
// before it, or to one set while suspended.
TEST(Modes, SuspendThenWakeReturnsToTheModeInUseBefore) {
    struct Case {
        const char* name;
        OpMode begun;
        std::optional<OpMode> set_while_suspended;
        const char* wake_write;
    };
    const Case cases[] = {
        {"NDOF", OpMode::NDOF, std::nullopt, "W3D=0C"},
        {"AMG", OpMode::AMG, std::nullopt, "W3D=07"},
        {"Config", OpMode::Config, std::nullopt, "W3D=00"},
        {"IMUPlus set while suspended", OpMode::NDOF, OpMode::IMUPlus, "W3D=08"},
        {"Config set while suspended", OpMode::NDOF, OpMode::Config, "W3D=00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = test::started_device(c.begun);
        sim->device.enterSuspendMode();
        EXPECT_EQ(test::acked_writes(sim->chip->trace()), (Strings{"W3D=00", "W3E=02"}));
        EXPECT_EQ(sim->chip->peek(0, 0x3E), 0x02);
        if (c.set_while_suspended) sim->device.setMode(*c.set_while_suspended);
        sim->chip->clear_trace();
        sim->device.enterNormalMode();
        EXPECT_EQ(test::acked_writes(sim->chip->trace()), (Strings{"W3E=00", c.wake_write}));
        EXPECT_EQ(sim->device.getMode(), c.set_while_suspended.value_or(c.begun));
    }
}

// Two setMode calls at once leave the mode a wake returns to naming the
// mode the chip is in: the later of the two.
TEST(Modes, ConcurrentSetModesLeaveTheWakeModeTheChipsMode) {
    auto sim = test::started_device(OpMode::NDOF);
    for (int round = 0; round < 20; ++round) {
        std::thread a([&] { sim->device.setMode(OpMode::IMUPlus); });
        std::thread b([&] { sim->device.setMode(OpMode::AMG); });
        a.join();
        b.join();
        const std::uint8_t chosen = sim->chip->peek(0, 0x3D);
        sim->device.enterSuspendMode();
        sim->device.enterNormalMode();
        ASSERT_EQ(sim->chip->peek(0, 0x3D), chosen) << "round " << round;
    }
}

// A reset of a suspended chip begins again in the mode it would wake into,
// not in the Config mode it passes through while suspended.
TEST(Modes, ResetWhileSuspendedBeginsInTheWakeMode) {
    auto sim = test::started_device(OpMode::IMUPlus);
    sim->device.enterSuspendMode();
    ASSERT_TRUE(sim->device.reset());
    EXPECT_EQ(sim->device.getMode(), OpMode::IMUPlus);
}

// A placement is written only in Config mode: when the chip does not get
// there, setPlacement says so instead of reporting the writes' result.
TEST(Modes, APlacementThatCouldNotEnterConfigModeFails) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->chip->fail_register(0x3D, 1000);  // every transfer of OPR_MODE, the reconnect's too
    EXPECT_FALSE(sim->device.setPlacement(3));
    EXPECT_EQ(sim->log.count("The placement was not written: the chip did not enter Config mode"), 1);
    sim->chip->fail_register(0x3D, 0);
    EXPECT_TRUE(sim->device.setPlacement(3));
}

// Awake again in a fusion mode, the chip measures: its outputs are not the
// zeros of Config mode.
TEST(Modes, AWokenChipMeasuresAgain) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->device.enterSuspendMode();
    sim->device.enterNormalMode();
    std::this_thread::sleep_for(milliseconds(30));
    const BNO055::AllData data = sim->device.getAllDataNoexcept().value_or(BNO055::AllData{});
    EXPECT_NE(data.gravity.z, 0.0f);
    EXPECT_NE(data.quat.w, 0.0f);
}

TEST(Modes, ExternalCrystalIsSelectedInConfigModeAndCached) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->device.setExtCrystalUse(true);
    EXPECT_EQ(test::acked_writes(sim->chip->trace()), (Strings{"W3D=00", "W07=00", "W3F=80", "W3D=0C"}));
    EXPECT_EQ(sim->chip->peek(0, 0x3F), 0x80);
    const Strings restore = test::writes_of_forced_reconnect(*sim);
    ASSERT_GE(restore.size(), 4u);
    EXPECT_EQ(restore[3], "W3F=80");

    sim->chip->clear_trace();
    sim->device.setExtCrystalUse(false);
    EXPECT_EQ(test::acked_writes(sim->chip->trace()), (Strings{"W3D=00", "W07=00", "W3F=00", "W3D=0C"}));
}

TEST(Modes, ExternalCrystalFromConfigModeEndsWithTheLongerWait) {
    auto sim = test::started_device(OpMode::Config);
    const auto start = monotonic_now();
    sim->device.setExtCrystalUse(true);
    EXPECT_GE(monotonic_now() - start, milliseconds(19 + 19));
    EXPECT_EQ(test::acked_writes(sim->chip->trace()).back(), "W3D=00");
}

}  // namespace
}  // namespace tarsio
