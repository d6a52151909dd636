/*
 * Turns ROS names into fully qualified ones. resolved_name qualifies the asked name and both sides
 * of a remap by the same rules, so differently written names still match.
 */
#include "names.hpp"

#include <algorithm>

namespace tarsio::ros2 {
namespace {

std::string fully_qualified(const Options& options, const std::string& ros_name) {
    if (ros_name == "~") return node_full_name(options);
    if (ros_name.rfind("~/", 0) == 0) return node_full_name(options) + ros_name.substr(1);
    return ros_name.front() == '/' ? ros_name : options.ros_namespace + "/" + ros_name;
}

}  // namespace

std::string node_full_name(const Options& options) { return options.ros_namespace + "/" + options.node_name; }

std::string resolved_name(const Options& options, const std::string& ros_name) {
    const std::string name = fully_qualified(options, ros_name);
    for (const Remap& remap : options.remaps) {
        // The emptiness tests come first because fully_qualified reads the first character.
        if (!remap.from.empty() && !remap.to.empty() && fully_qualified(options, remap.from) == name) {
            // The target is not looked up among the remaps again, so they don't chain.
            return fully_qualified(options, remap.to);
        }
    }
    return name;
}

std::string logger_name(const Options& options) {
    std::string name = node_full_name(options).substr(1);
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

}  // namespace tarsio::ros2
