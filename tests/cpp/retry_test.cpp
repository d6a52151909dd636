// Retry loops: attempt counts, counters, messages and escalation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device/impl.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;
// Wires a driver Impl straight to a simulated chip through ChipTransport, so a test can make the
// bus fail on demand and then compare counters, log lines and the bus trace. The chip runs on the
// same monotonic_now clock that the tests measure with. Members are destroyed in reverse order, so
// impl goes first, while the log it writes to still exists.
struct Retry : testing::Test {
    Retry() {
        chip->set_clock(monotonic_now);
        impl.transport = std::make_unique<sim::ChipTransport>(chip);
        impl.setLogger(log.logger());
    }
    // Drops the levels and keeps the texts in logged order, so a whole retry sequence can be
    // compared in one expectation.
    Strings messages() const {
        Strings out;
        for (const auto& line : log.lines()) out.push_back(line.second);
        return out;
    }
    // The initialisers are positional and must follow the field order of Diagnostics.
    Diagnostics counters() const { return {impl.write_failures, impl.read_failures, impl.reconnect_attempts}; }

    test::FastTime time;
    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>(test::quick_timing());
    test::LogRecorder log;
    BNO055::Impl impl;
};

// The three operations that share the retry-then-reconnect pattern.
struct SingleOp {
    const char* name;
    bool (*run)(BNO055::Impl&, int retries);
    // A pointer to member, so one test body can check whichever counter the operation raises, as
    // in after.*op.counter.
    std::uint32_t Diagnostics::*counter;
    const char* retrying;
    const char* gave_up;
};

// Has static storage, which lets the captureless lambda below use it; only captureless lambdas
// convert to the plain function pointer in run.
const std::uint8_t BLOCK[22] = {};
const SingleOp SINGLE_OPS[] = {
    {"write8", [](BNO055::Impl& i, int r) { return i.write8(0x3D, 0x00, r); }, &Diagnostics::write_failures,
     "I2C/UART write failed, retrying...", "I2C/UART write failed permanently"},
    {"read8", [](BNO055::Impl& i, int r) { std::uint8_t v; return i.read8(0x00, v, r); },
     &Diagnostics::read_failures, "I2C/UART read failed, retrying...", "I2C/UART read failed permanently"},
    {"writeLen", [](BNO055::Impl& i, int r) { return i.writeLen(0x55, BLOCK, 22, r); },
     &Diagnostics::write_failures, "I2C/UART writeLen failed, retrying...", "I2C/UART writeLen failed permanently"},
};

// With a retry count of 3 the counter rises by 4: one for each logged attempt, and one more when
// the operation gives up after the failed reconnect.
TEST_F(Retry, DeadBusGivesUpAfterThreeAttemptsAndOneReconnect) {
    for (const SingleOp& op : SINGLE_OPS) {
        SCOPED_TRACE(op.name);
        log.clear();
        impl.restore_pending = false;  // each case on its own, not after the last one's failed reconnect
        // The counters keep growing over the loop, so each case checks the difference and not the
        // total.
        const Diagnostics before = counters();
        chip->set_bus_openable(false);
        EXPECT_FALSE(op.run(impl, 3));
        const Diagnostics after = counters();
        EXPECT_EQ(after.*op.counter - before.*op.counter, 4u);
        EXPECT_EQ(after.reconnect_attempts - before.reconnect_attempts, 1u);
        EXPECT_EQ(messages(), (Strings{op.retrying, op.retrying, op.retrying,
                                       "Attempting to reconnect I2C and reinitialize BNO055...", op.gave_up}));
        // Only giving up is an error; the retries before it are warnings.
        EXPECT_EQ(log.lines().back().first, LogLevel::Error);
        EXPECT_EQ(log.lines().front().first, LogLevel::Warning);
    }
}

TEST_F(Retry, ThreeFailuresThenSuccessAfterReconnect) {
    for (const SingleOp& op : SINGLE_OPS) {
        SCOPED_TRACE(op.name);
        log.clear();
        const Diagnostics before = counters();
        // Exactly enough failures to use up the three attempts, so the reconnect and the attempt
        // after it find a working bus. The counter therefore rises by 3, not 4.
        chip->fail_next(3);
        EXPECT_TRUE(op.run(impl, 3));
        const Diagnostics after = counters();
        EXPECT_EQ(after.*op.counter - before.*op.counter, 3u);
        EXPECT_EQ(after.reconnect_attempts - before.reconnect_attempts, 1u);
        EXPECT_EQ(messages(), (Strings{op.retrying, op.retrying, op.retrying,
                                       "Attempting to reconnect I2C and reinitialize BNO055...",
                                       "BNO055 reconnected successfully and state restored"}));
    }
}

TEST_F(Retry, SuccessOnALaterAttemptNeedsNoReconnect) {
    chip->fail_next(2);
    std::uint8_t id = 0;
    // Two failures leave the third of the three attempts to succeed, so the reconnect is not
    // reached.
    EXPECT_TRUE(impl.read8(0x00, id, 3));
    EXPECT_EQ(id, 0xA0);
    EXPECT_EQ(impl.read_failures, 2u);
    EXPECT_EQ(impl.reconnect_attempts, 0u);
    EXPECT_EQ(log.count("I2C/UART read failed, retrying..."), 2);
}

TEST_F(Retry, PausesOfFiveMillisecondsSeparateAttempts) {
    chip->fail_next(2);
    const auto start = monotonic_now();
    EXPECT_TRUE(impl.write8(0x3D, 0x00, 3));
    // Two failed attempts mean two pauses, 2 x 5 ms. This is a lower bound only, as the transfers
    // take time too.
    EXPECT_GE(monotonic_now() - start, std::chrono::milliseconds(10));
}

TEST_F(Retry, RetryCountZeroGoesStraightToReconnect) {
    for (const SingleOp& op : SINGLE_OPS) {
        SCOPED_TRACE(op.name);
        // Cleared for each operation, so that the front of the trace is this operation's own first
        // bus event.
        chip->clear_trace();
        log.clear();
        EXPECT_TRUE(op.run(impl, 0));
        const Strings events = test::all_events(chip->trace());
        ASSERT_FALSE(events.empty());
        // No attempt before the reconnect's first bus event.
        EXPECT_TRUE(events.front() == "open" || events.front() == "close") << events.front();
        EXPECT_EQ(log.count("Attempting to reconnect I2C and reinitialize BNO055..."), 1);
    }
}

TEST_F(Retry, MultiByteReadRetriesFiveTimesReopensOnceAndDropsTheFrame) {
    // Opened before the trace is cleared, so the close and open expected below can only come from
    // the reopen inside readLen.
    ASSERT_TRUE(impl.open_i2c());
    chip->clear_trace();
    // More failures than readLen can use up. They hit transfers only: the trace still shows a
    // plain open.
    chip->fail_next(1000);
    std::uint8_t buffer[45] = {};
    const auto start = monotonic_now();
    EXPECT_FALSE(impl.readLen(0x08, buffer, 45, 5));
    // 7.5 ms over five failed tries is 1.5 ms for each, less than the 5 ms of the single
    // operations.
    EXPECT_GE(monotonic_now() - start, std::chrono::microseconds(7500));
    // Five tries and one more after the reopen. The reopen does not count as a reconnect attempt,
    // and only the final drop is logged.
    EXPECT_EQ(impl.read_failures, 6u);
    EXPECT_EQ(impl.reconnect_attempts, 0u);
    EXPECT_EQ(test::all_events(chip->trace()),
              (Strings{"R08!", "R08!", "R08!", "R08!", "R08!", "close", "open", "R08!"}));
    EXPECT_EQ(messages(), (Strings{"I2C/UART readLen drop (frame skipped)"}));
    EXPECT_EQ(log.lines()[0].first, LogLevel::Warning);
}

// Attempts that fail because the bus cannot be opened count like failed transfers: five, and one
// after the reopen.
TEST_F(Retry, MultiByteReadOnAnUnopenableBusCountsSixFailures) {
    chip->set_bus_openable(false);
    std::uint8_t buffer[6] = {};
    EXPECT_FALSE(impl.readLen(0x08, buffer, 6, 5));
    EXPECT_EQ(counters().read_failures, 6u);
    EXPECT_EQ(counters().reconnect_attempts, 0u);
}

TEST_F(Retry, MultiByteReadRecoversThroughTheReopen) {
    ASSERT_TRUE(impl.open_i2c());
    chip->clear_trace();
    // Uses up all five tries, so the success must come from the one after the reopen. The failures
    // are counted but nothing is logged, because no frame was lost.
    chip->fail_next(5);
    std::uint8_t buffer[6] = {};
    EXPECT_TRUE(impl.readLen(0x08, buffer, 6, 5));
    EXPECT_EQ(impl.read_failures, 5u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Retry, MultiByteReadWithRetryCountZeroOnlyReopensAndTriesOnce) {
    ASSERT_TRUE(impl.open_i2c());
    chip->clear_trace();
    std::uint8_t buffer[6] = {};
    // A retry count of zero skips the tries on the open bus, yet the reopen and its single read
    // still run.
    EXPECT_TRUE(impl.readLen(0x08, buffer, 6, 0));
    EXPECT_EQ(test::all_events(chip->trace()), (Strings{"close", "open", "R08"}));
}

// Only the constructor runs here: the counters must read zero before any operation.
TEST_F(Retry, DiagnosticsOfAFreshDeviceAreZero) {
    BNO055 device(0x28, "/dev/i2c-1");
    const Diagnostics d = device.getDiagnostics();
    EXPECT_EQ(d.write_failures, 0u);
    EXPECT_EQ(d.read_failures, 0u);
    EXPECT_EQ(d.reconnect_attempts, 0u);
}

}  // namespace
}  // namespace tarsio
