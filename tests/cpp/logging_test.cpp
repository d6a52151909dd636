#include <gtest/gtest.h>

#include <string>

#include "impl.hpp"
#include "log_recorder.hpp"

namespace tarsio {
namespace {

std::string stderr_of(const BNO055::Impl& impl, LogLevel level, std::string_view text) {
    testing::internal::CaptureStderr();
    impl.log(level, text);
    return testing::internal::GetCapturedStderr();
}

TEST(Logging, StandardErrorLineHasPrefixTagAndLineFeed) {
    BNO055::Impl impl;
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
    impl.logger = recorder.logger();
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
    EXPECT_EQ(recorder.count("Failed to open I2C device: /nonexistent/i2c-7"), 1);

    device.setLogger(Logger{});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tarsio::BNO055] [ERROR] Failed to open I2C device: /nonexistent/i2c-7\n");
    EXPECT_EQ(recorder.lines().size(), 1u);
}

}  // namespace
}  // namespace tarsio
