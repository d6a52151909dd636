// The reconnect procedure: detection, reset, boot wait and the restore order.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "device/impl.hpp"
#include "locked_bus.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The transport holds the same chip the tests keep, so a test steers the chip from one side and
// reads its trace while impl drives it from the other. The bus is not opened here; tests that need
// it open call open_i2c() first.
struct Reconnect : testing::Test {
    Reconnect() {
        impl.transport = std::make_unique<sim::ChipTransport>(chip);
        impl.setLogger(log.logger());
    }

    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>(test::quick_timing());
    test::LogRecorder log;
    BNO055::Impl impl;
};

TEST_F(Reconnect, FreshObjectRestoresTheDefaults) {
    const auto start = Clock::now();
    ASSERT_TRUE(test::reconnect(impl));
    // The waits add up to 855 ms. Only a lower bound is checked, so a slow machine cannot fail it.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100 + 600 + 50 + 105));
    // Mode 00 appears twice: once before the axis registers, and once as the final mode write,
    // since a fresh object's cached mode is Config. No W55 appears because no offsets are marked
    // valid.
    EXPECT_EQ(test::acked_writes(chip->trace()),
              (Strings{"W3F=20", "W3E=00", "W07=00", "W3F=00", "W3B=00", "W3D=00", "W41=24", "W42=00", "W3D=00"}));
    EXPECT_EQ(impl.reconnect_attempts, 1u);
    EXPECT_EQ(impl.fd, 999);
}

TEST_F(Reconnect, CachedConfigurationIsWrittenBackInOrderAndHeldByTheChip) {
    ASSERT_TRUE(impl.open_i2c());
    impl.axis_remap = 0x21;
    impl.axis_sign = 0x02;
    impl.ext_crystal = true;
    impl.offsets_valid = true;
    for (std::size_t i = 0; i < impl.cached_offsets.size(); ++i) impl.cached_offsets[i] = static_cast<std::uint8_t>(i + 1);
    impl.current_mode = OpMode::NDOF;
    // Drops the first opening from the trace, so events[0] below is the reconnect's own close.
    chip->clear_trace();

    ASSERT_TRUE(test::reconnect(impl));
    const Strings events = test::all_events(chip->trace());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "close");
    EXPECT_EQ(events[1], "open");
    EXPECT_EQ(events[2], "R00");
    // A block write shows only its length, here 22 bytes. The peeks below therefore check its
    // ends: 0x55 holds 1 and 0x55 + 21 = 0x6A holds 22.
    EXPECT_EQ(test::acked_writes(chip->trace()),
              (Strings{"W3F=20", "W3E=00", "W07=00", "W3F=80", "W3B=00", "W3D=00", "W41=21", "W42=02", "W55=[22]",
                       "W3D=0C"}));
    EXPECT_EQ(chip->peek(0, 0x41), 0x21);
    EXPECT_EQ(chip->peek(0, 0x42), 0x02);
    EXPECT_EQ(chip->peek(0, 0x3F), 0x80);
    EXPECT_EQ(chip->peek(0, 0x55), 1);
    EXPECT_EQ(chip->peek(0, 0x6A), 22);
    EXPECT_EQ(chip->peek(0, 0x3D), 0x0C);
    EXPECT_EQ(log.lines().back().second, "BNO055 reconnected successfully and state restored");
    EXPECT_EQ(log.lines().back().first, LogLevel::Info);
}

TEST_F(Reconnect, UnopenableBusEndsAfterTheSettleWaitWithoutMessage) {
    chip->set_bus_openable(false);
    const auto start = Clock::now();
    EXPECT_FALSE(test::reconnect(impl));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(log.lines().size(), 1u);  // only "Attempting to reconnect..."
    EXPECT_EQ(impl.reconnect_attempts, 1u);
}

TEST_F(Reconnect, AbsentChipFailsDetectionAfterHundredReads) {
    chip->set_present(false);
    EXPECT_FALSE(test::reconnect(impl));
    int id_reads = 0;
    // Counts reads of whatever register, so the 100 also rules out reads after detection gave up.
    for (const auto& e : chip->trace()) id_reads += e.event == sim::Event::Read ? 1 : 0;
    EXPECT_EQ(id_reads, 100);
    EXPECT_EQ(log.count("Reconnection failed: BNO055 not detected or failed to boot"), 1);
}

TEST_F(Reconnect, WrongChipIdIsNotDetected) {
    chip->set_chip_id(0x32);
    EXPECT_FALSE(test::reconnect(impl));
    EXPECT_EQ(log.count("Reconnection failed: BNO055 not detected or failed to boot"), 1);
    // Even the reset write, W3F=20, must not reach a chip with a foreign id.
    EXPECT_TRUE(test::acked_writes(chip->trace()).empty());
}

TEST_F(Reconnect, ChipThatDoesNotBootAfterResetFailsTheBootWait) {
    ASSERT_TRUE(impl.open_i2c());
    // Set after opening, so the chip still answers detection and only the reset sent by the
    // reconnect meets the long boot.
    chip->set_boot_time(std::chrono::seconds(30));
    EXPECT_FALSE(test::reconnect(impl));
    EXPECT_EQ(log.count("Reconnection failed: BNO055 did not boot after reset"), 1);
    EXPECT_EQ(test::acked_writes(chip->trace()), (Strings{"W3F=20"}));
}

}  // namespace
}  // namespace tarsio
