/*
 * Checks where log messages go and that logging cannot harm the device. Without a logger a message
 * goes to standard error with a prefix and level tag; with one, the callback gets the level and
 * the bare text instead. The first tests call log() on an Impl directly, the later ones provoke
 * messages through a device with a missing node or a failing chip. The last two cover a logger
 * that throws and one that is replaced while a worker thread is logging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "device/impl.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

// Returns exactly what one log() call writes to standard error, which is empty when a callback
// takes the message.
std::string stderr_of(const BNO055::Impl& impl, LogLevel level, std::string_view text) {
    testing::internal::CaptureStderr();
    impl.log(level, text);
    return testing::internal::GetCapturedStderr();
}

TEST(Logging, StandardErrorLineHasPrefixTagAndLineFeed) {
    BNO055::Impl impl;
    // The value 7 names no level: its tag is left empty, which leaves two spaces before the text,
    // and the message is still written.
    const std::pair<LogLevel, std::string> cases[] = {
        {LogLevel::Debug, "[tarsio::BNO055] [DEBUG] x\n"},
        {LogLevel::Info, "[tarsio::BNO055] [INFO] x\n"},
        {LogLevel::Warning, "[tarsio::BNO055] [WARNING] x\n"},
        {LogLevel::Error, "[tarsio::BNO055] [ERROR] x\n"},
        {static_cast<LogLevel>(7), "[tarsio::BNO055]  x\n"},
    };
    for (const auto& [level, line] : cases) EXPECT_EQ(stderr_of(impl, level, "x"), line);
}

TEST(Logging, CallbackGetsBareTextAndStandardErrorStaysSilent) {
    test::LogRecorder recorder;
    BNO055::Impl impl;
    impl.setLogger(recorder.logger());
    const std::string path = "/dev/i2c-9";
    EXPECT_EQ(stderr_of(impl, LogLevel::Error, "Failed to open I2C device: " + path), "");
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0].first, LogLevel::Error);
    EXPECT_EQ(recorder.lines()[0].second, "Failed to open I2C device: /dev/i2c-9");
}

TEST(Logging, SetLoggerRoutesDeviceMessagesAndEmptyCallableRestoresStandardError) {
    test::LogRecorder recorder;
    // A device whose bus cannot open: begin() logs the open failure.
    BNO055 device(0x28, "/nonexistent/i2c-7");
    device.setLogger(recorder.logger());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorder.count("Failed to open I2C device: /nonexistent/i2c-7: No such file or directory"), 1);

    // An empty callable counts as no logger, so the next failure must appear on standard error
    // again.
    device.setLogger(Logger{});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tarsio::BNO055] [ERROR] Failed to open I2C device: /nonexistent/i2c-7: No such file or directory\n");
    // Still the one line from the first begin(): the recorder was detached before the second.
    EXPECT_EQ(recorder.lines().size(), 1u);
}

// Messages logged inside a reconnect (bus lock held) and from a noexcept read.
TEST(Logging, ThrowingLoggerLosesItsMessagesButNotTheDevice) {
    auto sim = test::started_device();
    int calls = 0;
    sim->device.setLogger([&](LogLevel, std::string_view) {
        ++calls;
        throw std::runtime_error("logger failed");
    });
    // Three failed transfers of this register use up the first attempts and bring on one
    // reconnect; the read after it succeeds, so the call does not throw although the logger did.
    sim->chip->fail_register(0x35, 3);
    EXPECT_NO_THROW(sim->device.getCalibrationStatus());
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 1u);
    test::unplug(*sim->chip);
    EXPECT_FALSE(sim->device.getEulerAnglesNoexcept().has_value());
    // Both are restored, the chip's presence and the bus's readiness to open, so the next read can
    // reconnect by itself. It would fail if a throw from the logger had left the bus lock held.
    sim->chip->set_present(true);
    sim->chip->set_bus_openable(true);
    EXPECT_TRUE(sim->device.getEulerAnglesNoexcept().has_value());
    EXPECT_GE(calls, 6);
}

TEST(Logging, LoggerCanBeReplacedWhileWorkersLog) {
    test::LogRecorder first, second;  // outlive the device
    auto sim = test::started_device();
    // With the chip gone the worker's reads fail, which keeps it logging while the logger is
    // swapped.
    test::unplug(*sim->chip);
    ASSERT_TRUE(sim->device.startRawAsyncReading(1000.0, [](const BNO055::RawSensorData&) {}));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Summed over both recorders, since either may be installed when the worker reports a failed
    // read.
    const auto failures = [&] {
        return first.count("Raw burst async read failed") + second.count("Raw burst async read failed");
    };
    // Swaps at least 200 times, then goes on until both recorders have a line and a failed read
    // was logged. The ten-second limit ends the loop if that never happens, and the expectations
    // below then fail.
    for (int i = 0; i < 200 || ((first.lines().empty() || second.lines().empty() || failures() == 0) &&
                                std::chrono::steady_clock::now() < give_up);
         ++i) {
        sim->device.setLogger(i % 2 == 0 ? first.logger() : second.logger());
        std::this_thread::yield();
    }
    // The worker is stopped before the final checks, so the recorders are no longer being filled
    // by it.
    sim->device.stopRawAsyncReading();
    EXPECT_FALSE(first.lines().empty());
    EXPECT_FALSE(second.lines().empty());
    EXPECT_GT(failures(), 0);
}

}  // namespace
}  // namespace tarsio
