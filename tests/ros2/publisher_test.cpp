// tarsio-ros2's command line and what its /diagnostics says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "health.hpp"
#include "options.hpp"

namespace {

using tarsio::ros2::Counters;
using tarsio::ros2::Level;

std::optional<tarsio::ros2::Options> parse(std::vector<std::string> words, const char* domain = nullptr) {
    words.insert(words.begin(), "tarsio-ros2");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    return tarsio::ros2::parse_options(static_cast<int>(argv.size()), argv.data(), domain);
}

TEST(Ros2Options, DefaultsAndValues) {
    const auto defaults = parse({}, "7");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->i2c, "/dev/i2c-1");
    EXPECT_EQ(defaults->mode, tarsio::OpMode::NDOF);
    EXPECT_EQ(defaults->rate_hz, 100.0);
    EXPECT_EQ(defaults->frame_id, "imu_link");
    EXPECT_EQ(defaults->domain, 7u);  // from ROS_DOMAIN_ID
    EXPECT_EQ(defaults->qos, tarsio::ros2::Qos::Reliable);

    const auto given = parse({"--simulated", "--seed", "3", "--motion", "hand", "--mode", "AMG", "--rate", "250",
                              "--namespace", "robot_1/imu_board", "--domain", "12", "--qos", "sensor-data",
                              "--placement", "P6", "--orientation-variance", "1", "2", "3", "--seconds", "2.5"},
                             "7");
    ASSERT_TRUE(given);
    EXPECT_TRUE(given->simulated && given->motion == "hand");
    EXPECT_EQ(given->seed, 3u);
    EXPECT_EQ(given->mode, tarsio::OpMode::AMG);
    EXPECT_EQ(given->rate_hz, 250.0);
    EXPECT_EQ(given->ros_namespace, "/robot_1/imu_board");
    EXPECT_EQ(given->domain, 12u);
    EXPECT_EQ(given->qos, tarsio::ros2::Qos::SensorData);
    EXPECT_EQ(given->placement, 6);
    EXPECT_EQ(given->variances.orientation, (std::array<double, 3>{1.0, 2.0, 3.0}));
    EXPECT_EQ(given->seconds, 2.5);
}

TEST(Ros2Options, BadCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {"--rate", "0"},          {"--rate", "fast"},        {"--address", "0x80"},
        {"--baud", "57600"},      {"--mode", "ndof9"},       {"--placement", "P8"},
        {"--namespace", "9lives"}, {"--namespace", "a//b"},  {"--qos", "best"},
        {"--motion", "car"},      {"--simulated", "--uart", "/dev/ttyS0"},
        {"--orientation-variance", "1", "2"}, {"--magnetic-field-variance", "-1"},
        {"--seconds"},            {"--frobnicate"},          {"stray"},
    };
    for (const auto& words : bad) {
        std::string line;
        for (const auto& w : words) line += w + " ";
        EXPECT_THROW(parse(words), tarsio::ros2::UsageError) << line;
    }
    EXPECT_THROW(parse({}, "many"), tarsio::ros2::UsageError);
}

Counters counters(std::uint64_t published, std::uint8_t level = 3, std::uint32_t refused = 0, std::uint32_t reconnects = 0) {
    Counters c;
    c.calibration = tarsio::CalibrationStatus{level, 3, 3, 3};
    c.bus.reconnect_attempts = reconnects;
    c.refused = refused;
    c.published = published;
    return c;
}

TEST(Ros2Health, LevelsAndMessages) {
    struct Case {
        Counters now;
        Level level;
        std::string message;
    };
    const Counters before = counters(1000);
    Counters unreadable = counters(1100);
    unreadable.calibration.reset();
    const std::vector<Case> cases = {
        {counters(1100), Level::Ok, "fully calibrated"},
        {counters(1100, 1), Level::Warn, "calibrating: sys 1 gyro 3 accel 3 mag 3"},
        {counters(1100, 3, 4), Level::Warn, "4 samples refused"},
        {counters(1100, 2, 0, 1), Level::Warn, "calibrating: sys 2 gyro 3 accel 3 mag 3; 1 reconnects"},
        {unreadable, Level::Warn, "calibration levels unreadable"},
        {counters(1000, 3, 0, 2), Level::Error, "no samples from the chip"},
    };
    for (const Case& c : cases) {
        const auto health = tarsio::ros2::assess(before, c.now, 1.0, "NDOF", 100.0);
        EXPECT_EQ(health.level, c.level) << c.message;
        EXPECT_EQ(health.message, c.message);
    }
    const auto health = tarsio::ros2::assess(before, counters(1099), 0.99, "NDOF", 100.0);
    const std::vector<std::pair<std::string, std::string>> expected_values = {
        {"calibration sys", "3"},   {"calibration gyro", "3"}, {"calibration accel", "3"},
        {"calibration mag", "3"},   {"read failures", "0"},    {"write failures", "0"},
        {"reconnects", "0"},        {"refused samples", "0"},  {"mode", "NDOF"},
        {"rate (Hz)", "100.0"},     {"requested rate (Hz)", "100.0"},
    };
    EXPECT_EQ(health.values, expected_values);
}

}  // namespace
