// tarsio-ros2's command line, and how its publisher meets DDS's failures.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"
#include "publisher.hpp"

namespace {


// Checks the command line parser and the publisher by calling both directly, with no program run.
// This helper puts a program name before the given words and passes them to parse_options as argc
// and argv, with the ROS_DOMAIN_ID and ROS_DISTRO values as plain arguments, so the option tests
// need no environment variables. Refusals are caught as UsageError, by type alone or together with
// their text. The publisher tests run against real DDS on one test domain, replacing the write
// function to provoke a failure or giving a name that DDS refuses.
std::optional<tarsio::ros2::Options> parse(std::vector<std::string> words, const char* domain = nullptr,
                                           const char* distro = nullptr) {
    // Goes in before any pointer is taken: inserting moves the strings, and pointers taken earlier
    // would dangle.
    words.insert(words.begin(), "tarsio-ros2");
    std::vector<char*> argv;
    // Iterates by reference because argv must point into the strings of words, which live until
    // parse returns; a copy would die with each turn.
    for (std::string& word : words) argv.push_back(word.data());
    return tarsio::ros2::parse_options(static_cast<int>(argv.size()), argv.data(), domain, distro);
}

TEST(Ros2Options, DefaultsAndValues) {
    const auto defaults = parse({}, "7");
    // An empty optional ends the test here, before the lines below dereference it.
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->i2c, "/dev/i2c-1");
    EXPECT_EQ(defaults->mode, tarsio::OpMode::NDOF);
    EXPECT_EQ(defaults->rate_hz, 100.0);
    EXPECT_EQ(defaults->frame_id, "imu_link");
    EXPECT_EQ(defaults->domain, 7u);  // from ROS_DOMAIN_ID
    EXPECT_EQ(defaults->qos, tarsio::ros2::Qos::Reliable);
    EXPECT_EQ(defaults->node_name, "tarsio");
    EXPECT_EQ(defaults->distro, tarsio::ros2::RosDistro::IronOrLater);

    // The domain is given twice, 12 as an option and 7 as the environment's value, and 12 has to
    // win. The namespace is given without its leading slash and is expected back with one.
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
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(given->variances.orientation, (std::array<double, 3>{1.0, 2.0, 3.0}));
    EXPECT_EQ(given->seconds, 2.5);
    ASSERT_TRUE(given->reset_line);
    EXPECT_EQ(given->reset_line->chip, "gpiochip4");
    EXPECT_EQ(given->reset_line->line, 27);
    EXPECT_EQ(given->address, 0x29);
}

TEST(Ros2Options, TheDistributionIsTheOptionsElseRosDistros) {
    using tarsio::ros2::RosDistro;
    // Each row holds the option words, the value of ROS_DISTRO (null when unset) and the expected
    // result.
    const struct {
        std::vector<std::string> words;
        const char* ros_distro;
        RosDistro distro;
    } cases[] = {
        {{}, nullptr, RosDistro::IronOrLater},     {{}, "humble", RosDistro::Humble},
        {{}, "jazzy", RosDistro::IronOrLater},     {{"--ros-distro", "humble"}, "kilted", RosDistro::Humble},
        {{"--ros-distro", "jazzy"}, "no such", RosDistro::IronOrLater},  // the option's word is the last
    };
    // The optional is dereferenced unchecked, so a new row must be a command line that parses to
    // options. Row five shows that a bad ROS_DISTRO does no harm when the option is given; alone,
    // the same value throws below.
    for (const auto& c : cases) EXPECT_EQ(parse(c.words, nullptr, c.ros_distro)->distro, c.distro);
    EXPECT_THROW(parse({}, nullptr, "no such"), tarsio::ros2::UsageError);
}

// A launch file's Node: the program's own options, then --ros-args. The
// later source wins: the program's options, the parameter file, then -p.
TEST(Ros2Options, RosArgumentsAsALaunchFilePassesThem) {
    const std::string file = ::testing::TempDir() + "tarsio-params.yaml";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // Three sections: one for all nodes, one for /front/imu and one for another node. The
        // second applies because the command line below renames the node to imu in /front. The
        // third must leave no trace: its rate of 10.0 would show in place of 50.0.
        std::fputs("/**:\n  ros__parameters:\n    rate: 50.0\n    frame_id: from_file\n    qos: sensor-data\n"
                   "/front/imu:\n  ros__parameters:\n    mode: IMU\n    orientation_variance: [0.1, 0.2, 0.3]\n"
                   "other_node:\n  ros__parameters:\n    rate: 10.0\n",
                   out);
        // Closing writes out the buffered text, so a failed write can show up here, and the file
        // must be complete before parse reads it.
        ASSERT_EQ(std::fclose(out), 0);
    }
    const auto o = parse({"--simulated", "--rate", "20", "--frame-id", "own", "--ros-args", "-r", "__node:=imu", "-r",
                          "__ns:=/front", "-r", "imu/data:=imu/filtered", "-p", "frame_id:=base_imu", "--params-file",
                          file, "--log-level", "warn", "--", "--seed", "3"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->node_name, "imu");
    EXPECT_EQ(o->ros_namespace, "/front");
    // Three of the -r rules could count as remaps, but __node and __ns go to the node's name and
    // namespace, which leaves the imu/data rule.
    ASSERT_EQ(o->remaps.size(), 1u);
    EXPECT_EQ(o->remaps[0].from + " " + o->remaps[0].to, "imu/data imu/filtered");
    EXPECT_EQ(o->rate_hz, 50.0);           // the file over the program's own option
    EXPECT_EQ(o->frame_id, "base_imu");    // -p over the file
    EXPECT_EQ(o->mode, tarsio::OpMode::IMUPlus);  // the node's own key, the data sheet's name
    EXPECT_EQ(o->qos, tarsio::ros2::Qos::SensorData);
    EXPECT_EQ(o->variances.orientation, (std::array<double, 3>{0.1, 0.2, 0.3}));
    EXPECT_EQ(o->seed, 3u);                // after "--": the program's own again
    EXPECT_EQ(o->least_shown, tarsio::LogLevel::Warning);
    // The level may also be given for a named logger, as NAME:=LEVEL.
    EXPECT_EQ(parse({"--simulated", "--ros-args", "--log-level", "tarsio:=debug"})->least_shown, tarsio::LogLevel::Debug);
    // A parameter can also undo a flag: --simulated is set first and -p turns it off again.
    EXPECT_FALSE(parse({"--simulated", "--ros-args", "-p", "simulated:=false", "-p", "i2c:=/dev/i2c-3"})->simulated);

    // One line each, with the command line's words where an option's check refuses.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-p", "bogus:=1"}, "parameter 'bogus': no such parameter (the node has i2c, "},
        {{"-p", "rate:=fast"}, "parameter 'rate': a double is needed, not a string ('fast')"},
        {{"-p", "rate:=50"}, "parameter 'rate': a double is needed, not an integer ('50'); write 50.0"},
        {{"-p", "simulated:=1"}, "parameter 'simulated': a bool is needed, not an integer ('1')"},
        {{"-p", "use_sim_time:=true"}, "parameter 'use_sim_time': read-only and false"},
        {{"-p", "rate:=0.0"}, "--rate: invalid rate: '0.0' (a positive number of samples per second)"},
        {{"-p", "orientation_variance:=[1.0, 2.0]"}, "parameter 'orientation_variance': three doubles are needed"},
        {{"-r", "__node:=a/b"}, "--node-name: not a ROS node name"},
        {{"-r", "imu"}, "--ros-args: -r takes NAME:=VALUE, not 'imu'"},
        {{"-x"}, "--ros-args: unknown ROS argument '-x'"},
        {{"-p"}, "--ros-args: -p needs a value"},
        {{"--params-file", "/nonexistent/params.yaml"}, "--params-file /nonexistent/params.yaml: No such file"},
        {{"--log-level", "loud"}, "--log-level: debug, info, warn, error or fatal, not 'loud'"},
    };
    for (const auto& [words, reason] : refused) {
        // Starts from words that are accepted, so that the refusal comes from the ROS arguments
        // under test.
        std::vector<std::string> line = {"--simulated", "--ros-args"};
        line.insert(line.end(), words.begin(), words.end());
        try {
            parse(line);
            // Reached when parse accepts the line; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << reason;
        } catch (const tarsio::ros2::UsageError& error) {
            // Compares the start of the message alone, since several expected texts stop before a
            // part that may change, such as the list of parameter names. A message shorter than
            // the expected text still fails.
            EXPECT_EQ(std::string(error.what()).substr(0, reason.size()), reason);
        }
    }
}

TEST(Ros2Options, BadCommandLinesAreUsageErrors) {
    // Several rows sit just past a limit: 0x80 does not fit a 7-bit I2C address, and 233 is one
    // above DDS's highest usual domain. 9.3e9 seconds would be 9.3e18 nanoseconds, more than the
    // 9.22e18 a signed 64-bit count can hold.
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
        // Joins the words so that a failure shows which command line was accepted.
        for (const auto& w : words) line += w + " ";
        EXPECT_THROW(parse(words), tarsio::ros2::UsageError) << line;
    }
    // The environment's domain is checked like the option's.
    EXPECT_THROW(parse({}, "many"), tarsio::ros2::UsageError);
    // The upper limit itself is allowed.
    EXPECT_EQ(parse({"--seconds", "1e9"})->seconds, 1e9);
}

// The message names the option that was wrong, not the word around it.
TEST(Ros2Options, AMisusedOptionIsNamed) {
    // Here the whole message must match. In -xv the first letter is unknown and is named; in -vq
    // the v is known, so the q is named. The name of 257 letters is one over the limit of 256.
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
            // One side is a std::string, so the texts are compared and not the pointers.
            EXPECT_EQ(error.what(), message);
        }
    }
}

// A publisher on a loopback domain no other test uses: Cyclone's settings
// are the loopback-only ones, multicast off, whatever the environment held.
tarsio::ros2::Options on_test_domain() {
    // Must come before the publisher is made, because Cyclone reads the variable when it creates
    // the domain. The 1 overwrites a value already set. EXPECT is used because ASSERT needs a
    // function that returns void.
    EXPECT_EQ(setenv("CYCLONEDDS_URI", TARSIO_LOOPBACK_CONFIG, 1), 0);
    tarsio::ros2::Options options;
    options.domain = 201;
    return options;
}

// Global because refuse_the_first has the plain signature of dds_write and no room for state. A
// test that uses it must set it back to zero first.
std::atomic<int> write_calls{0};

// Refuses the first message handed to it, passes the others on.
dds_return_t refuse_the_first(dds_entity_t writer, const void* message) {
    // Counts before it decides, so refused calls are counted too; a refused message does not reach
    // dds_write.
    return ++write_calls == 1 ? DDS_RETCODE_OUT_OF_RESOURCES : dds_write(writer, message);
}

TEST(Ros2Publisher, ARefusedWriteSkipsNoOtherTopicAndIsCounted) {
    write_calls = 0;
    tarsio::ros2::Publisher publisher(on_test_domain(), &refuse_the_first);
    publisher.publish(tarsio::ros::sampleMessages(tarsio::BNO055::AllData{}, 0, {}));
    // Call 1 is refused and calls 2 to 4 go through; a publisher that stopped at the first failure
    // would leave the count at 1.
    EXPECT_EQ(write_calls, 4);  // imu/data_raw refused; imu/data, imu/mag and imu/temp still written
    EXPECT_EQ(publisher.writeFailures(), 1u);
    // The fifth call succeeds, so the failure count has to stay at 1.
    publisher.publish(tarsio::ros::DiagnosticArray{});
    EXPECT_EQ(write_calls, 5);
    EXPECT_EQ(publisher.writeFailures(), 1u);
}

TEST(Ros2Publisher, AWriterThatCannotBeMadeLeavesNoParticipant) {
    tarsio::ros2::Options options = on_test_domain();
    options.ros_namespace = "/no*such";  // no DDS topic may be named so
    // A constructor that throws never gets its destructor run, so whatever it had already created
    // must be released on the way out.
    EXPECT_THROW(tarsio::ros2::Publisher publisher(options), tarsio::ros2::DdsError);
    dds_entity_t participants[4];
    // Returns how many participants this process has on the domain, so the previous test's
    // publisher must be gone as well.
    EXPECT_EQ(dds_lookup_participant(options.domain, participants, 4), 0);
}

}  // namespace
