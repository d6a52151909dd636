// What the ROS 2 graph asks of a participant beyond its topics: a node
// named on ros_discovery_info with the writers it owns (how `ros2 node
// list` and `ros2 topic info -v` learn of it), and on Iron and later each
// writer's type hash in its user data.
#pragma once

#include <vector>

#include "options.hpp"
#include "publisher.hpp"

namespace tarsio::ros2 {

// The writer QoS `base` with the user data "typehash=RIHS01_...;" of the
// ROS type `ros_type` ("sensor_msgs/msg/Imu"); `base` alone on Humble.
QosPointer with_type_hash(const dds_qos_t* base, const char* ros_type, RosDistro distro);

// The type of ros_discovery_info in the layout of `distro`: Humble's under
// the type name every distribution uses (types compiled without type
// information match by name alone).
const dds_topic_descriptor_t& discovery_type(RosDistro distro);

// The writer of ros_discovery_info (reliable, transient local, keep last 1,
// as rmw makes it). It keeps its last sample for readers that join later,
// so it lives as long as the endpoints it names.
Entity discovery_writer(const Entity& participant, RosDistro distro);

// Writes on `writer` this participant's one node: its namespace and name
// from `options`, and the GUIDs of `readers` and `writers`.
void announce_node(const Entity& writer, const Entity& participant, const Options& options,
                   const std::vector<const Entity*>& readers, const std::vector<const Entity*>& writers);

}  // namespace tarsio::ros2
