// The simulated chip behaves as the real part does, so that it catches a
// driver that writes configuration at the wrong time or forgets to restore it.
#include <gtest/gtest.h>

#include <chrono>

#include "stepped_clock.hpp"
#include "tarsio/sim/chip.hpp"
#include "trace_text.hpp"

namespace tarsio::sim {
namespace {

using std::chrono::milliseconds;

// All three delays are zero, so a reset or mode change is over as soon as the write returns and a
// test needs no clock. A test about one delay sets that field alone afterwards.
Timing instant() {
    Timing t;
    t.boot = milliseconds(0);
    t.enter_config = milliseconds(0);
    t.leave_config = milliseconds(0);
    return t;
}

// The start value 0xEE is not one that a test here expects, so a read that leaves v untouched also
// fails the caller's comparison. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::uint8_t read1(Chip& chip, std::uint8_t reg) {
    std::uint8_t v = 0xEE;
    EXPECT_EQ(chip.read(reg, &v, 1), Outcome::Ok);
    return v;
}

// Returns the outcome unchecked, since callers expect Ok, Ignored or NoResponse depending on the
// chip's state.
Outcome write1(Chip& chip, std::uint8_t reg, std::uint8_t value) { return chip.write(reg, &value, 1); }

TEST(SimChip, AnswersAsABNO055AtResetValues) {
    Chip chip(instant());
    EXPECT_EQ(read1(chip, 0x00), 0xA0);
    EXPECT_EQ(read1(chip, 0x3D), 0x00);
    EXPECT_EQ(read1(chip, 0x41), 0x24);
    EXPECT_EQ(read1(chip, 0x42), 0x00);
    EXPECT_EQ(read1(chip, 0x07), 0x00);
    std::uint8_t offsets[22];
    // ASSERT, because the loop below would otherwise compare uninitialised bytes.
    ASSERT_EQ(chip.read(0x55, offsets, 22), Outcome::Ok);
    for (std::uint8_t b : offsets) EXPECT_EQ(b, 0);
}

TEST(SimChip, ConfigurationRegistersAreWritableOnlyInConfigMode) {
    Chip chip(instant());
    const std::uint8_t locked[] = {0x3B, 0x41, 0x42, 0x55, 0x60, 0x6A};
    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);  // NDOF
    for (std::uint8_t reg : locked) {
        // Taken from the chip, not written as a constant, because reset values differ by register:
        // 0x41 holds 0x24 while 0x55 holds 0.
        const std::uint8_t before = chip.peek(0, reg);
        EXPECT_EQ(write1(chip, reg, 0x5A), Outcome::Ignored) << int(reg);
        EXPECT_EQ(chip.peek(0, reg), before) << int(reg);
    }
    // The mode register has to accept writes outside Config, or the chip could not get back there.
    // The loop then repeats the same addresses and value, so the mode alone explains the different
    // outcome.
    ASSERT_EQ(write1(chip, 0x3D, 0x00), Outcome::Ok);
    for (std::uint8_t reg : locked) {
        EXPECT_EQ(write1(chip, reg, 0x5A), Outcome::Ok) << int(reg);
        EXPECT_EQ(chip.peek(0, reg), 0x5A) << int(reg);
    }
    // Mode, page and trigger registers work in every mode.
    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);
    EXPECT_EQ(write1(chip, 0x3F, 0x80), Outcome::Ok);
    EXPECT_EQ(write1(chip, 0x07, 0x00), Outcome::Ok);
    // Output registers are read-only.
    EXPECT_EQ(write1(chip, 0x08, 0x01), Outcome::Ignored);
}

TEST(SimChip, PageOneHoldsSensorConfigurationOverlayingTheDataAddresses) {
    Chip chip(instant());
    ASSERT_EQ(write1(chip, 0x07, 0x01), Outcome::Ok);
    // On page 0 address 0x08 is a read-only output; with page 1 selected the same address takes
    // the write.
    EXPECT_EQ(write1(chip, 0x08, 0x1D), Outcome::Ok);
    EXPECT_EQ(read1(chip, 0x08), 0x1D);
    EXPECT_EQ(read1(chip, 0x07), 0x01);
    // The page register answers at 0x07 on both pages, which is the way back to page 0. The value
    // on page 1 survives the switch, as peek shows without selecting the page.
    ASSERT_EQ(write1(chip, 0x07, 0x00), Outcome::Ok);
    EXPECT_EQ(chip.peek(1, 0x08), 0x1D);
    ASSERT_EQ(write1(chip, 0x3D, 0x07), Outcome::Ok);  // AMG
    ASSERT_EQ(write1(chip, 0x07, 0x01), Outcome::Ok);
    EXPECT_EQ(write1(chip, 0x0A, 0x00), Outcome::Ignored);  // page 1 is locked outside Config too
}

TEST(SimChip, SoftwareResetSilencesTheChipForItsBootTimeAndLosesConfiguration) {
    Timing timing = instant();
    // Only the boot delay is set, so the mode write before the reset still completes at once.
    timing.boot = milliseconds(60);
    Chip chip(timing);
    test::SteppedClock clock(chip);
    ASSERT_EQ(write1(chip, 0x41, 0x21), Outcome::Ok);
    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);
    // The write that triggers the reset is itself acknowledged; the silence starts after it.
    ASSERT_EQ(write1(chip, 0x3F, 0x20), Outcome::Ok);
    std::uint8_t v;
    // Both ends of the silent interval: at 59 ms the chip is still booting, at 60 ms it answers.
    for (const auto t : {milliseconds(0), milliseconds(59)}) {
        clock.at(t);
        EXPECT_EQ(chip.read(0x00, &v, 1), Outcome::NoResponse) << t.count();
        EXPECT_EQ(write1(chip, 0x3D, 0x0C), Outcome::NoResponse) << t.count();
        EXPECT_TRUE(chip.booting()) << t.count();
    }
    clock.at(milliseconds(60));
    EXPECT_EQ(read1(chip, 0x00), 0xA0);
    EXPECT_EQ(read1(chip, 0x41), 0x24);
    // Also proves that the mode writes sent during the boot were dropped, not applied late: 0x0C
    // would show here.
    EXPECT_EQ(read1(chip, 0x3D), 0x00);
}

// A driver that, after the chip reset itself, only sets the mode again (or
// sets the axes after leaving Config) does not get its configuration back;
// the model makes that visible.
TEST(SimChip, CatchesARecoveryThatSkipsOrMisordersTheRestore) {
    Chip chip(instant());
    ASSERT_EQ(write1(chip, 0x41, 0x21), Outcome::Ok);
    ASSERT_EQ(write1(chip, 0x42, 0x02), Outcome::Ok);
    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);
    // Puts the chip back in Config with reset values. The boot delay is zero, so the next write is
    // accepted at once.
    chip.power_cycle();

    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);  // mode only: configuration lost
    EXPECT_NE(chip.peek(0, 0x41), 0x21);
    EXPECT_EQ(write1(chip, 0x41, 0x21), Outcome::Ignored);  // too late: not in Config
    EXPECT_EQ(write1(chip, 0x42, 0x02), Outcome::Ignored);
    EXPECT_EQ(chip.peek(0, 0x41), 0x24);
    EXPECT_EQ(chip.peek(0, 0x42), 0x00);
}

TEST(SimChip, OutputsFollowTheModeAndTheSample) {
    Chip chip(instant());
    Sample s;
    s.accel[0] = -32768;
    s.euler[0] = 5760;
    s.quat[0] = 16384;
    s.temp = -10;
    chip.set_sample(s);
    // Covers registers 0x08 to 0x34, so the index is the address minus 0x08: Euler angles from 18,
    // the quaternion from 24, the temperature at 44. Words come low byte first.
    std::uint8_t burst[45];
    ASSERT_EQ(chip.read(0x08, burst, 45), Outcome::Ok);
    EXPECT_EQ(burst[0] | burst[1], 0);  // Config mode: no measurement
    ASSERT_EQ(write1(chip, 0x3D, 0x07), Outcome::Ok);  // AMG: sensors, no fusion
    ASSERT_EQ(chip.read(0x08, burst, 45), Outcome::Ok);
    EXPECT_EQ(burst[0], 0x00);
    EXPECT_EQ(burst[1], 0x80);
    // The sample holds 5760 for this angle, yet it reads zero because the mode runs no fusion.
    EXPECT_EQ(burst[18] | burst[19], 0);
    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);  // NDOF: fusion too
    ASSERT_EQ(chip.read(0x08, burst, 45), Outcome::Ok);
    // 5760 is 0x1680, so the low byte 0x80 comes first and 0x16 second; 16384 is 0x4000, which
    // puts 0x40 in byte 25.
    EXPECT_EQ(burst[18], 0x80);
    EXPECT_EQ(burst[19], 0x16);
    EXPECT_EQ(burst[25], 0x40);
    // The byte is 0xF6, which is 246 unless read as signed.
    EXPECT_EQ(static_cast<std::int8_t>(burst[44]), -10);
    ASSERT_EQ(write1(chip, 0x3E, 0x02), Outcome::Ok);  // suspend stops measuring
    ASSERT_EQ(chip.read(0x08, burst, 2), Outcome::Ok);
    EXPECT_EQ(burst[0] | burst[1], 0);
}

TEST(SimChip, ModeSwitchKeepsTheChipBusy) {
    Timing timing = instant();
    timing.leave_config = milliseconds(40);
    Chip chip(timing);
    test::SteppedClock clock(chip);
    ASSERT_EQ(write1(chip, 0x3D, 0x0C), Outcome::Ok);
    std::uint8_t v;
    // Even the mode register gives no answer during the switch, so a driver cannot poll it without
    // meeting failed reads. The last silent millisecond is 39.
    EXPECT_EQ(chip.read(0x3D, &v, 1), Outcome::NoResponse);
    clock.at(milliseconds(39));
    EXPECT_EQ(chip.read(0x3D, &v, 1), Outcome::NoResponse);
    clock.at(milliseconds(40));
    EXPECT_EQ(read1(chip, 0x3D), 0x0C);
}

TEST(SimChip, InjectedFaultsAreCountedAndRepeatableBySeed) {
    Chip chip(instant());
    // Reads and writes draw on the same count: one of each uses it up and the third transfer
    // succeeds.
    chip.fail_next(2);
    std::uint8_t v;
    EXPECT_EQ(chip.read(0x00, &v, 1), Outcome::NoResponse);
    EXPECT_EQ(write1(chip, 0x3D, 0x00), Outcome::NoResponse);
    EXPECT_EQ(chip.read(0x00, &v, 1), Outcome::Ok);

    // Builds a new chip for each call, so the string of 64 outcomes depends on the seed alone and
    // not on earlier transfers.
    const auto pattern = [](std::uint32_t seed) {
        Chip c(instant());
        c.set_failure_rate(0.3, seed);
        std::string out;
        for (int i = 0; i < 64; ++i) {
            std::uint8_t b;
            out += c.read(0x00, &b, 1) == Outcome::Ok ? '.' : 'x';
        }
        return out;
    };
    EXPECT_EQ(pattern(7), pattern(7));
    EXPECT_NE(pattern(7), pattern(8));
    // Equal patterns alone would also come from a chip that always or never fails, so both
    // characters must occur.
    EXPECT_NE(pattern(7).find('x'), std::string::npos);
    EXPECT_NE(pattern(7).find('.'), std::string::npos);

    chip.set_present(false);
    EXPECT_EQ(chip.read(0x00, &v, 1), Outcome::NoResponse);
    chip.set_present(true);
    chip.set_chip_id(0x32);
    EXPECT_EQ(read1(chip, 0x00), 0x32);
}

TEST(SimChip, TraceRecordsEveryTransferWithPageAndOutcome) {
    Chip chip(instant());
    ASSERT_EQ(write1(chip, 0x07, 0x01), Outcome::Ok);
    ASSERT_EQ(write1(chip, 0x08, 0x1D), Outcome::Ok);
    ASSERT_EQ(write1(chip, 0x07, 0x00), Outcome::Ok);
    chip.fail_next(1);
    std::uint8_t v;
    chip.read(0x00, &v, 1);
    EXPECT_TRUE(chip.open_bus());
    chip.close_bus();
    // The prefix is the page in force when the transfer began: the write that selects page 1 has
    // none, the one that leaves it has p1. A failed transfer is kept and marked with an
    // exclamation mark.
    EXPECT_EQ(test::all_events(chip.trace()),
              (std::vector<std::string>{"W07=01", "p1:W08=1D", "p1:W07=00", "R00!", "open", "close"}));
}

}  // namespace
}  // namespace tarsio::sim
