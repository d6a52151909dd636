// tarsio-ros2's command line, and how its publisher meets DDS's failures.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"
#include "publisher.hpp"

namespace {


std::optional<tarsio::ros2::Options> parse(std::vector<std::string> words, const char* domain = nullptr,
                                           const char* distro = nullptr) {
    words.insert(words.begin(), "tarsio-ros2");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    return tarsio::ros2::parse_options(static_cast<int>(argv.size()), argv.data(), domain, distro);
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
    EXPECT_EQ(defaults->node_name, "tarsio");
    EXPECT_EQ(defaults->distro, tarsio::ros2::RosDistro::IronOrLater);

    const auto given = parse({"--simulated", "--seed", "3", "--motion", "hand", "--mode", "AMG", "--rate", "250",
                              "--namespace", "robot_1/imu_board", "--domain", "12", "--qos", "sensor-data",
                              "--placement", "P6", "--orientation-variance", "1", "2", "3", "--seconds", "2.5",
                              "--reset-line", "gpiochip4:27", "--address", "0x29"},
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
    ASSERT_TRUE(given->reset_line);
    EXPECT_EQ(given->reset_line->chip, "gpiochip4");
    EXPECT_EQ(given->reset_line->line, 27);
    EXPECT_EQ(given->address, 0x29);
}

TEST(Ros2Options, TheDistributionIsTheOptionsElseRosDistros) {
    using tarsio::ros2::RosDistro;
    const struct {
        std::vector<std::string> words;
        const char* ros_distro;
        RosDistro distro;
    } cases[] = {
        {{}, nullptr, RosDistro::IronOrLater},     {{}, "humble", RosDistro::Humble},
        {{}, "jazzy", RosDistro::IronOrLater},     {{"--ros-distro", "humble"}, "kilted", RosDistro::Humble},
        {{"--ros-distro", "jazzy"}, "no such", RosDistro::IronOrLater},  // the option's word is the last
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.words, nullptr, c.ros_distro)->distro, c.distro);
    EXPECT_THROW(parse({}, nullptr, "no such"), tarsio::ros2::UsageError);
}

TEST(Ros2Options, BadCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {"--rate", "0"},          {"--rate", "fast"},        {"--address", "0x80"},
        {"--baud", "57600"},      {"--mode", "ndof9"},       {"--placement", "P8"},
        {"--namespace", "9lives"}, {"--namespace", "a//b"},  {"--qos", "best"},
        {"--motion", "car"},      {"--simulated", "--uart", "/dev/ttyS0"},
        {"--orientation-variance", "1", "2"}, {"--magnetic-field-variance", "-1"},
        {"--seconds"},            {"--frobnicate"},          {"stray"},
        {"--mode", "Config"},     {"--seconds", "1e300"},    {"--seconds", "9.3e9"},
        {"--address", "010"},     {"--domain", "233"},       {"--frame-id", ""},
        {"--reset-line", "chip:x"},
    };
    for (const auto& words : bad) {
        std::string line;
        for (const auto& w : words) line += w + " ";
        EXPECT_THROW(parse(words), tarsio::ros2::UsageError) << line;
    }
    EXPECT_THROW(parse({}, "many"), tarsio::ros2::UsageError);
    EXPECT_EQ(parse({"--seconds", "1e9"})->seconds, 1e9);
}

// The message names the option that was wrong, not the word around it.
TEST(Ros2Options, AMisusedOptionIsNamed) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--simulated", "-xv"}, "unrecognised option: -x"},
        {{"-vq"}, "unrecognised option: -q"},
        {{"--frobnicate"}, "unrecognised option: --frobnicate"},
        {{"--simulated", "--seconds"}, "option --seconds needs a value"},
        {{"--simulated", "--loop=1"}, "--loop takes no value"},
        {{"--verbose=1"}, "--verbose takes no value"},
        {{"--mode", "Config"}, "--mode: invalid mode: 'Config' (Config measures nothing: choose a mode to run in)"},
        {{"--seconds", "1e10"}, "--seconds: invalid duration: '1e10' (a positive number of seconds, at most 1e9)"},
        {{"--loop"}, "--loop replays a recording in a loop: give --replay FILE too"},
        {{"--node-name", "imu/front"}, "--node-name: not a ROS node name (letters, digits and _): 'imu/front'"},
        {{"--node-name", std::string(257, 'n')},
         "--node-name: longer than the graph takes (256 characters): '" + std::string(257, 'n') + "'"},
        {{"--simulated", "--replay", "run.mcap"}, "choose one of --i2c, --uart, --simulated and --replay, not "
                                                  "--simulated and --replay"},
    };
    for (const auto& [words, message] : cases) {
        try {
            parse(words);
            ADD_FAILURE() << message;
        } catch (const tarsio::ros2::UsageError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

// A publisher on a loopback domain no other test uses: Cyclone's settings
// are the loopback-only ones, multicast off, whatever the environment held.
tarsio::ros2::Options on_test_domain() {
    EXPECT_EQ(setenv("CYCLONEDDS_URI", TARSIO_LOOPBACK_CONFIG, 1), 0);
    tarsio::ros2::Options options;
    options.domain = 201;
    return options;
}

std::atomic<int> write_calls{0};

// Refuses the first message handed to it, passes the others on.
dds_return_t refuse_the_first(dds_entity_t writer, const void* message) {
    return ++write_calls == 1 ? DDS_RETCODE_OUT_OF_RESOURCES : dds_write(writer, message);
}

TEST(Ros2Publisher, ARefusedWriteSkipsNoOtherTopicAndIsCounted) {
    write_calls = 0;
    tarsio::ros2::Publisher publisher(on_test_domain(), &refuse_the_first);
    publisher.publish(tarsio::ros::sampleMessages(tarsio::BNO055::AllData{}, 0, {}));
    EXPECT_EQ(write_calls, 4);  // imu/data_raw refused; imu/data, imu/mag and imu/temp still written
    EXPECT_EQ(publisher.writeFailures(), 1u);
    publisher.publish(tarsio::ros::DiagnosticArray{});
    EXPECT_EQ(write_calls, 5);
    EXPECT_EQ(publisher.writeFailures(), 1u);
}

TEST(Ros2Publisher, AWriterThatCannotBeMadeLeavesNoParticipant) {
    tarsio::ros2::Options options = on_test_domain();
    options.ros_namespace = "/no*such";  // no DDS topic may be named so
    EXPECT_THROW(tarsio::ros2::Publisher publisher(options), tarsio::ros2::DdsError);
    dds_entity_t participants[4];
    EXPECT_EQ(dds_lookup_participant(options.domain, participants, 4), 0);
}

}  // namespace
