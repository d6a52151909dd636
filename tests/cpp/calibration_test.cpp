// Calibration levels, the offsets block and axis placement, each inside its
// configuration-mode bracket.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;
using std::chrono::milliseconds;
using Block = OffsetsBlock;

// Twenty-two distinct bytes, 0xA0 to 0xB5, none of them zero. Written from register 0x55 on, the
// first lands at 0x55 and the last at 0x6A, so peeking at those two shows both ends of the block
// in place.
Block counting_block() {
    Block block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
    return block;
}

TEST(Calibration, StatusSplitsTheBitPairs) {
    auto sim = test::started_device(OpMode::NDOF);
    struct Case {
        std::uint8_t byte;
        CalibrationStatus levels;
        bool full;
    };
    // 0xE4 is 11 10 01 00 in binary, so each level gets a value of its own and swapped pairs would
    // show. 0x3F has three pairs at 3 and sys at 0, which must not count as fully calibrated.
    const Case cases[] = {{0xE4, {3, 2, 1, 0}, false}, {0xFF, {3, 3, 3, 3}, true}, {0x3F, {0, 3, 3, 3}, false}};
    for (const Case& c : cases) {
        sim::Sample s;
        s.calib_stat = c.byte;
        sim->chip->set_sample(s);
        const CalibrationStatus got = sim->device.getCalibrationStatus();
        EXPECT_EQ(got.sys, c.levels.sys);
        EXPECT_EQ(got.gyro, c.levels.gyro);
        EXPECT_EQ(got.accel, c.levels.accel);
        EXPECT_EQ(got.mag, c.levels.mag);
        EXPECT_EQ(got.isFullyCalibrated(), c.full);
    }
    EXPECT_EQ(test::acked_writes(sim->chip->trace()), Strings{});  // no mode switch involved
}

TEST(Calibration, StatusReadFailureThrows) {
    auto sim = test::started_device(OpMode::NDOF);
    test::unplug(*sim->chip);
    try {
        sim->device.getCalibrationStatus();
        ADD_FAILURE() << "no exception";
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to get calibration status");
    }
    ASSERT_FALSE(sim->log.lines().empty());
    EXPECT_EQ(sim->log.lines().back().second, "I2C/UART read failed permanently");
}

TEST(Calibration, AxisSettingsAreBracketedAndLandOnTheChip) {
    auto sim = test::started_device(OpMode::NDOF);
    // The clock covers the first call alone, so 26 ms is the least that one bracket may take.
    const auto start = monotonic_now();
    sim->device.setAxisRemap(AxisMapConfig::P3);
    EXPECT_GE(monotonic_now() - start, milliseconds(26));
    sim->device.setAxisSign(AxisMapSign::P3);
    EXPECT_EQ(test::acked_writes(sim->chip->trace()),
              (Strings{"W3D=00", "W41=21", "W3D=0C", "W3D=00", "W42=02", "W3D=0C"}));
    EXPECT_EQ(sim->chip->peek(0, 0x41), 0x21);
    EXPECT_EQ(sim->chip->peek(0, 0x42), 0x02);
}

// One placement, both registers, one bracket; a number that names none
// writes nothing.
TEST(Calibration, APlacementIsSetInOneBracket) {
    auto sim = test::started_device(OpMode::NDOF);
    // An empty list marks a number that must be refused; it also decides the expected return value
    // and error code below.
    const std::pair<int, Strings> cases[] = {
        {0, {"W3D=00", "W41=21", "W42=04", "W3D=0C"}}, {2, {"W3D=00", "W41=24", "W42=06", "W3D=0C"}},
        {3, {"W3D=00", "W41=21", "W42=02", "W3D=0C"}}, {7, {"W3D=00", "W41=24", "W42=05", "W3D=0C"}},
        {-1, {}}, {8, {}},
    };
    for (const auto& [placement, writes] : cases) {
        SCOPED_TRACE(placement);
        sim->chip->clear_trace();
        // Without this, the InvalidArgument left by -1 would still be there for 8 and could hide
        // that 8 set no error of its own.
        sim->device.clearLastError();
        EXPECT_EQ(sim->device.setPlacement(placement), !writes.empty());
        EXPECT_EQ(test::acked_writes(sim->chip->trace()), writes);
        EXPECT_EQ(sim->device.lastError().code, writes.empty() ? ErrorCode::InvalidArgument : ErrorCode::NoError);
    }
    // The refused -1 and 8 come after 7, so finding 7's values in the restore also shows that a
    // refused number does not replace the placement the driver holds.
    const Strings restored = test::writes_of_forced_reconnect(*sim);  // the last placement set, P7
    EXPECT_NE(std::find(restored.begin(), restored.end(), "W41=24"), restored.end());
    EXPECT_NE(std::find(restored.begin(), restored.end(), "W42=05"), restored.end());
}

TEST(Calibration, BracketInConfigModeReturnsToConfig) {
    auto sim = test::started_device(OpMode::Config);
    sim->device.setAxisRemap(AxisMapConfig::P0);
    // The bracket returns to the mode it started from, not to a fusion mode, so the closing write
    // is 0x00 again.
    EXPECT_EQ(test::acked_writes(sim->chip->trace()), (Strings{"W3D=00", "W41=21", "W3D=00"}));
}

TEST(Calibration, OffsetRecordsRoundTripThroughTheChip) {
    auto sim = test::started_device(OpMode::NDOF);
    Offsets written;
    // Negative and positive values in unlike fields show up a lost sign, swapped bytes or a
    // shifted field. -1 is sent as FF FF, and 0x1234 goes low byte first as 34 12, the last two of
    // the 22 bytes.
    written.accel_offset_x = -1;
    written.mag_offset_z = -300;
    written.gyro_offset_y = 7;
    written.mag_radius = 0x1234;
    const auto start = monotonic_now();
    sim->device.setSensorOffsets(written);
    EXPECT_GE(monotonic_now() - start, milliseconds(51));

    const auto trace = sim->chip->trace();
    EXPECT_EQ(test::acked_writes(trace), (Strings{"W3D=00", "W55=[22]", "W3D=0C"}));
    // The text form of the trace gives only the length, [22], so the bytes themselves come from
    // the raw entry.
    const auto offsets_write = std::find_if(trace.begin(), trace.end(), [](const sim::TraceEntry& e) {
        return e.event == sim::Event::Write && e.reg == 0x55;
    });
    ASSERT_NE(offsets_write, trace.end());
    const std::vector<std::uint8_t>& sent = offsets_write->bytes;
    ASSERT_EQ(sent.size(), 22u);
    EXPECT_EQ(sent[0], 0xFF);
    EXPECT_EQ(sent[1], 0xFF);
    EXPECT_EQ(sent[20], 0x34);
    EXPECT_EQ(sent[21], 0x12);
    EXPECT_EQ(sim->chip->peek(0, 0x69), 0x34);

    sim->chip->clear_trace();
    Offsets read;
    ASSERT_TRUE(sim->device.getSensorOffsets(read));
    EXPECT_EQ(read.accel_offset_x, -1);
    EXPECT_EQ(read.mag_offset_z, -300);
    EXPECT_EQ(read.gyro_offset_y, 7);
    EXPECT_EQ(read.mag_radius, 0x1234);
    EXPECT_EQ(read.accel_offset_y, 0);
    const Strings events = test::all_events(sim->chip->trace());
    // Each mode change first checks that the chip is in the mode it was left
    // in; leaving Config, also that its units are the driver's.
    EXPECT_EQ(events, (Strings{"R3D", "W3D=00", "R55", "R3D", "R3B", "W3D=0C"}));
}

TEST(Calibration, OffsetsWrittenOnADeadBusAreStillRestoredLater) {
    auto sim = test::started_device(OpMode::NDOF);
    test::unplug(*sim->chip);
    // The call must not throw on the dead bus, and the driver keeps the block: that copy is what
    // the restore writes later.
    sim->device.setSensorOffsets(counting_block());
    EXPECT_GE(sim->log.count("I2C/UART writeLen failed permanently"), 1);
    sim->chip->set_present(true);
    sim->chip->set_bus_openable(true);
    // The failed write's reconnect left a restore pending: the next
    // operation finishes it first.
    sim->chip->clear_trace();
    EXPECT_TRUE(sim->device.getTemperatureNoexcept().has_value());
    // The offsets go in while the chip is in Config, after W3D=00, and the working mode is set
    // last.
    EXPECT_EQ(test::acked_writes(sim->chip->trace()),
              (Strings{"W3F=20", "W3E=00", "W07=00", "W3F=00", "W3B=00", "W3D=00", "W41=24", "W42=00", "W55=[22]",
                       "W3D=0C"}));
    EXPECT_EQ(sim->chip->peek(0, 0x55), 0xA0);
    EXPECT_EQ(sim->chip->peek(0, 0x6A), 0xB5);
}

// In Config mode a reset shows in no mode check, nor in the units on a part
// whose UNIT_SEL resets to the driver's; the offsets it zeroed must not
// replace the ones the driver holds.
TEST(Calibration, ZeroOffsetsFromAChipThatResetAreNotTakenForItsCalibration) {
    auto sim = test::started_device(OpMode::Config);
    sim->device.setSensorOffsets(counting_block());
    sim->chip->power_cycle();
    while (sim->chip->booting()) std::this_thread::sleep_for(milliseconds(1));
    const std::uint8_t driver_units = 0x00;
    // Written straight to the chip, past the driver, so that the units match and only the zeroed
    // offsets can give the reset away.
    ASSERT_EQ(sim->chip->write(0x3B, &driver_units, 1), sim::Outcome::Ok);
    Block read{};
    EXPECT_FALSE(sim->device.getSensorOffsets(read));
    EXPECT_EQ(sim->log.count("BNO055 offsets read back as zero: the chip lost its configuration; restoring it"), 1);
    ASSERT_TRUE(sim->device.getSensorOffsets(read));
    EXPECT_EQ(read, counting_block());
}

TEST(Calibration, FailedOffsetsReadLeavesNothingToRestore) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->chip->fail_register(0x55, 6);
    Block block{};
    EXPECT_FALSE(sim->device.getSensorOffsets(block));
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);  // mode restored regardless
    // Had the failed read been kept, the driver would hold a block to write back and the reconnect
    // would contain an offsets write.
    for (const auto& write : test::writes_of_forced_reconnect(*sim)) EXPECT_NE(write, "W55=[22]");
}

TEST(Calibration, SuccessfulOffsetsReadIsCachedForReconnects) {
    auto sim = test::started_device(OpMode::Config);
    const Block block = counting_block();
    // The block goes straight to the chip, while it is in Config, so the driver can learn of it
    // only through the read below.
    ASSERT_EQ(sim->chip->write(0x55, block.data(), block.size()), sim::Outcome::Ok);
    sim->device.setMode(OpMode::NDOF);
    Block read{};
    ASSERT_TRUE(sim->device.getSensorOffsets(read));
    EXPECT_EQ(read, block);
    // The reset takes the block from the chip, so finding 0xB5 at 0x6A at the end shows that the
    // reconnect wrote it.
    sim->chip->power_cycle();
    std::this_thread::sleep_for(milliseconds(30));
    const Strings writes = test::writes_of_forced_reconnect(*sim);
    // Keeps size() - 2 from wrapping round, since the size is unsigned. The offsets come second to
    // last because the mode write closes the restore.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2], "W55=[22]");
    EXPECT_EQ(sim->chip->peek(0, 0x6A), 0xB5);
}

}  // namespace
}  // namespace tarsio
