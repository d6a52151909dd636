// ROS names as rcl resolves them for a node: relative to its namespace,
// "~" for the node itself, then the first --ros-args remap that names them.
#pragma once

#include <string>

#include "options.hpp"

namespace tarsio::ros2 {

// The node's fully qualified name: "/front/imu", or "/tarsio" in no namespace.
std::string node_full_name(const Options& options);

// A topic or service name, absolute ("/diagnostics"), relative ("imu/data")
// or private ("~/reset"), as the fully qualified name it stands for, remapped.
std::string resolved_name(const Options& options, const std::string& ros_name);

// The node's logger name as rcl gives it: its full name without the first
// slash, dots for slashes ("front.imu").
std::string logger_name(const Options& options);

}  // namespace tarsio::ros2
