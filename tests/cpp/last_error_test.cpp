/*
 * Checks what a device reports after a failure, and what it does once closed. A failing call
 * leaves a code, a system error number and a message in lastError(), and the tests compare these
 * with the recorded log lines. Most tests run on a simulated chip whose transfers can be made to
 * fail; the missing-node case uses a path that does not exist. Since the record stays until it is
 * cleared or replaced, tests clear it or take a fresh device where an older failure could pass for
 * the new one. The last test closes a device with a running reader and then goes through calls
 * that must all be refused without touching the bus.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "sim_fixture.hpp"

namespace tarsio {
namespace {

using test::SimDevice;
using test::started_device;

// Each failure sets the code a program acts on, with its logged message.
TEST(LastError, EachFailureSetsItsCodeAndMessage) {
    // One failing call with the record it must leave; system_error is 0 where the failure does not
    // come from the operating system.
    struct Case {
        const char* what;
        std::function<bool(BNO055&)> fails;
        ErrorCode code;
        int system_error;
    };
    const Case cases[] = {
        {"an invalid mode", [](BNO055& d) { return d.begin(static_cast<OpMode>(0x0D)); }, ErrorCode::InvalidArgument, 0},
        {"an invalid rate", [](BNO055& d) { return d.startAsyncReading(0.0, [](const BNO055::AllData&) {}); },
         ErrorCode::InvalidArgument, 0},
        {"a missing calibration file", [](BNO055& d) { return d.loadCalibrationFile("/nonexistent/imu.cal"); },
         ErrorCode::CalibrationFile, ENOENT},
    };
    for (const Case& c : cases) {
        // A fresh device for each case, so a code left by the case before cannot satisfy this one.
        SimDevice sim;
        EXPECT_FALSE(c.fails(sim.device)) << c.what;
        const LastError error = sim.device.lastError();
        EXPECT_EQ(error.code, c.code) << c.what;
        EXPECT_EQ(error.system_error, c.system_error) << c.what;
        ASSERT_FALSE(sim.log.lines().empty()) << c.what;
        // The message is compared with the last line logged, so a failure that logs several lines
        // must keep the final one.
        EXPECT_EQ(error.message, sim.log.lines().back().second) << c.what;
    }
}

TEST(LastError, AMissingNodeAMissingChipAndADroppedFrameAreToldApart) {
    test::LogRecorder log;
    BNO055 missing(0x28, "/nonexistent/i2c-7");
    missing.setLogger(log.logger());
    EXPECT_FALSE(missing.begin(OpMode::NDOF));
    EXPECT_EQ(missing.lastError().code, ErrorCode::BusOpen);
    EXPECT_EQ(missing.lastError().system_error, ENOENT);
    EXPECT_EQ(missing.lastError().message, "Failed to open I2C device: /nonexistent/i2c-7: No such file or directory");
    // The retries and the reconnect that follow fail for the same cause, and report it.
    EXPECT_FALSE(missing.getTemperatureNoexcept());
    EXPECT_EQ(missing.lastError().code, ErrorCode::BusOpen);
    EXPECT_EQ(missing.lastError().system_error, ENOENT);

    SimDevice absent;
    // Here the bus opens but no chip answers, which must give NotDetected rather than the BusOpen
    // of the missing node.
    absent.chip->set_present(false);
    EXPECT_FALSE(absent.device.begin(OpMode::NDOF));
    EXPECT_EQ(absent.device.lastError().code, ErrorCode::NotDetected);

    auto sim = started_device();
    EXPECT_EQ(sim->device.lastError().code, ErrorCode::NoError);
    // Enough failures to outlast the read's retries and the reconnect, so the call cannot recover.
    sim->chip->fail_next(100);
    EXPECT_FALSE(sim->device.getAllDataNoexcept());  // a Warning only, and the code
    EXPECT_EQ(sim->device.lastError().code, ErrorCode::Transfer);
    sim->device.clearLastError();
    EXPECT_EQ(sim->device.lastError().code, ErrorCode::NoError);
    EXPECT_EQ(sim->device.lastError().message, "");
}

TEST(LastError, AVoidSetterThatFailsLeavesItsCode) {
    auto sim = started_device();
    test::unplug(*sim->chip);
    // Cleared after the unplugging, so the code found below can only come from the setter.
    sim->device.clearLastError();
    // The setter returns nothing, so lastError() is how a caller learns of the failure.
    sim->device.setAxisRemap(AxisMapConfig::P3);
    EXPECT_NE(sim->device.lastError().code, ErrorCode::NoError);
}

TEST(Close, StopsTheReadersReleasesTheBusAndRefusesEveryCallWithOneLine) {
    auto sim = started_device();
    std::atomic<int> samples{0};
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [&](const BNO055::AllData&) { ++samples; }));
    sim->device.close();
    EXPECT_TRUE(sim->device.isClosed());
    // Taken after close() has returned; the comparison at the end then shows that no callback ran
    // later.
    const int after_close = samples.load();
    const auto trace = sim->chip->trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().event, sim::Event::Close);  // the bus is released
    // Trace and log are emptied so that what follows holds only the effects of the refused calls.
    sim->chip->clear_trace();
    sim->log.clear();
    // Covers the ways a call can report refusal: an empty optional, false, an exception, or for
    // the void setters nothing but the log line and the code.
    const std::function<void(BNO055&)> calls[] = {
        [](BNO055& d) { EXPECT_FALSE(d.getAllDataNoexcept()); },
        [](BNO055& d) { EXPECT_FALSE(d.getTemperatureNoexcept()); },
        [](BNO055& d) { EXPECT_FALSE(d.getQuaternionNoexcept()); },
        [](BNO055& d) { EXPECT_FALSE(d.begin(OpMode::NDOF)); },
        [](BNO055& d) { EXPECT_FALSE(d.reset()); },
        [](BNO055& d) { d.setMode(OpMode::AMG); },
        [](BNO055& d) { EXPECT_THROW(d.getMode(), IMUError); },
        [](BNO055& d) { d.setAxisSign(AxisMapSign::P3); },
        [](BNO055& d) { EXPECT_THROW(d.getCalibrationStatus(), IMUError); },
        [](BNO055& d) { EXPECT_FALSE(d.saveCalibrationFile("imu.cal")); },
        [](BNO055& d) { EXPECT_FALSE(d.startRawAsyncReading(10.0, [](const BNO055::RawSensorData&) {})); },
    };
    for (const auto& call : calls) {
        call(sim->device);
        ASSERT_EQ(sim->log.lines().size(), 1u);
        EXPECT_EQ(sim->log.lines()[0], std::make_pair(LogLevel::Error, std::string("the device is closed")));
        EXPECT_EQ(sim->device.lastError().code, ErrorCode::Closed);
        // Emptied after each call, so the count of one line applies to every call by itself.
        sim->log.clear();
    }
    EXPECT_TRUE(sim->chip->trace().empty());  // not one transfer, no reopened bus
    EXPECT_EQ(samples.load(), after_close);
    sim->device.close();  // again: nothing
    EXPECT_TRUE(sim->log.lines().empty());
}

}  // namespace
}  // namespace tarsio
