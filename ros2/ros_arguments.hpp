// The ROS 2 arguments a launch file passes after --ros-args, as rcl reads
// them: remaps (the node's name and namespace among them), parameters from
// -p and from parameter files in ROS 2's layout, and the log level.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsio::ros2 {

// A parameter's value as YAML types it.
struct ParameterValue {
    enum class Kind { Bool, Integer, Double, String, DoubleArray, Other };
    Kind kind = Kind::Other;
    std::string text;             // the scalar as written
    std::vector<double> doubles;  // a DoubleArray's, or a sequence of integers and doubles
};

using Parameter = std::pair<std::string, ParameterValue>;

struct Remap {
    std::string from, to;
};

struct RosArguments {
    std::optional<std::string> node_name;      // -r __node:=NAME
    std::optional<std::string> node_namespace; // -r __ns:=/NS
    std::vector<Remap> remaps;                 // -r FROM:=TO, in order
    std::vector<std::string> params_files;     // --params-file FILE, in order
    std::vector<Parameter> parameters;         // -p NAME:=VALUE, in order
    std::optional<std::string> log_level;      // --log-level LEVEL, or NAME:=LEVEL
};

// Takes every --ros-args section out of argv (each up to "--" or the end),
// leaving the program's own arguments in place and argc counting them.
// UsageError (options.hpp) for a malformed ROS argument.
RosArguments take_ros_arguments(int& argc, char** argv);

// The value YAML gives `text` (-p's VALUE).
ParameterValue yaml_value(const std::string& text);

// The parameters `path` (ROS 2's layout: "/**:", "/ns/node:" or "node:"
// keys, each with "ros__parameters:") gives the node `node_namespace` +
// "/" + `node_name`, in the file's order; UsageError for a file that cannot
// be read or is not in that layout.
std::vector<Parameter> file_parameters(const std::string& path, const std::string& node_namespace,
                                       const std::string& node_name);

}  // namespace tarsio::ros2
