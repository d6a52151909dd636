// The command line of tarsio-ros2.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ros_arguments.hpp"
#include "shared_options.hpp"
#include "tarsio/bno055.hpp"

namespace tarsio::ros2 {

enum class Qos { Reliable, SensorData };

// The ROS 2 distribution of the graph it joins: Humble's discovery messages
// carry 24-byte ids and no type hashes; Iron's and later ones', 16-byte ids
// and the hashes.
enum class RosDistro { Humble, IronOrLater };

struct Options {
    // Where the chip is: an i2c-dev node (the default), a serial line, a
    // simulated chip, or one replaying a recording.
    std::string i2c = "/dev/i2c-1";
    std::uint8_t address = 0x28;
    std::string uart;
    std::int32_t baud = 115200;
    bool simulated = false;
    std::uint32_t seed = 0;
    std::string motion = "desk";  // the simulated chip's, one of sim::MOTION_NAMES
    std::string replay;           // a recording's path
    bool loop = false;            // the replay starts over at its end
    std::optional<options::ResetLine> reset_line;  // the chip's nRESET pin, when wired

    OpMode mode = OpMode::NDOF;
    std::optional<int> placement;  // 0..7: the chip's axis remap
    double rate_hz = 100.0;  // when none is given: this, or the mode's output rate where lower
    std::string frame_id = "imu_link";
    std::string ros_namespace;  // "" or "/a/b"
    std::string node_name = "tarsio";
    RosDistro distro = RosDistro::IronOrLater;
    std::uint32_t domain = 0;
    std::string calibration_file;
    Qos qos = Qos::Reliable;
    std::optional<double> seconds;
    // The least level of the driver's messages printed: Warning, Info with
    // -v, or what --ros-args --log-level asks.
    LogLevel least_shown = LogLevel::Warning;
    // --ros-args -r FROM:=TO, applied to every topic name.
    std::vector<Remap> remaps;

    // Covariance diagonals, the chip's documented noise unless given.
    NoiseVariances variances = noiseVariances();
};

// A command line that cannot be run: its message is printed with the usage hint, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the command line asks for; nullopt when it asked for --help or --version, which has been printed.
// `domain_default` is ROS_DOMAIN_ID's value and `distro_default` ROS_DISTRO's, if set.
std::optional<Options> parse_options(int argc, char** argv, const char* domain_default,
                                     const char* distro_default = nullptr);

// One of the node's parameters: an option's name in snake case, the type
// it takes, and whether it can be set while the node runs.
struct ParameterInfo {
    const char* name;
    ParameterValue::Kind kind;
    bool runtime;
};

// Every parameter of the node, in the order the help lists them.
const std::vector<ParameterInfo>& node_parameters();
// The parameter `name`; nullptr for one the node has not.
const ParameterInfo* parameter_named(const std::string& name);
// `parameter` into `options` as -p sets it, the rate then checked against
// the mode; UsageError in the command line's words otherwise.
void set_parameter(const Parameter& parameter, Options& options);
// The value of parameter `name` in `options` (a placement never set is the chip's P1).
ParameterValue parameter_value(const Options& options, const std::string& name);
// Its one-line description: the help of the option it stands for.
std::string parameter_description(const std::string& name);

// A double as a parameter's text: every digit it needs to come back the same.
std::string number_text(double value);

// "where the chip is", as messages name it.
std::string describe_bus(const Options& options);

}  // namespace tarsio::ros2
