// The node's parameters as an rclcpp node serves them: list, get, set,
// set atomically, describe and get types under the node's name, and
// rcl_interfaces/msg/ParameterEvent on /parameter_events when the node
// starts and at every change; like an rclcpp node it also reads them.
//
// Threads: one thread calls serve(); current() may be called from any.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "options.hpp"
#include "publisher.hpp"

namespace tarsio::ros2 {

class ParameterServices {
public:
    // Puts options changed by a set into effect on the running node, from
    // its next sample on; "" once done, else why not (the node then runs as
    // before). Called on the serving thread.
    using Apply = std::function<std::string(const Options& before, const Options& after)>;

    // The services' ids are numbered from `first_id` within the participant.
    ParameterServices(const Entity& participant, const Options& options, Apply apply, std::uint32_t first_id);
    ~ParameterServices();
    ParameterServices(const ParameterServices&) = delete;
    ParameterServices& operator=(const ParameterServices&) = delete;

    // Answers every request waiting.
    void serve();
    // Its endpoints, for ros_discovery_info and to wait on: the readers are
    // one per service and one of /parameter_events.
    std::vector<const Entity*> readers() const;
    std::vector<const Entity*> writers() const;
    // Writes the event naming every parameter as new, as a node does at start.
    void announce();
    // The options as the parameters now set them.
    Options current() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsio::ros2
