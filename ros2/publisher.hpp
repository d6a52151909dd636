// The ROS 2 topics of one chip, written with Cyclone DDS as a ROS 2 node
// writes them: topic "rt/" + the ROS name, the types of the ROS messages
// (compiled from ros2/idl), XCDR1, volatile, keep-last.
#pragma once

#include <dds/dds.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/ros2_messages.hpp"

namespace tarsio::ros2 {

// A DDS call that failed: what was being done and DDS's reason.
class DdsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `entity`, or DdsError naming what was being done with Cyclone's reason.
dds_entity_t checked(dds_entity_t entity, const std::string& doing);

using QosPointer = std::unique_ptr<dds_qos_t, decltype(&dds_delete_qos)>;
// A new, empty QoS.
QosPointer new_qos();

// One DDS entity, deleted with its handle (and with it every entity it holds).
class Entity {
public:
    Entity() = default;
    explicit Entity(dds_entity_t id) : id_(id) {}
    ~Entity();
    Entity(Entity&& other) noexcept;
    Entity& operator=(Entity&& other) noexcept;
    dds_entity_t get() const { return id_; }

private:
    dds_entity_t id_ = 0;
};

class Publisher {
public:
    // How a message goes out: dds_write, or a stand-in of a test.
    using Write = dds_return_t (*)(dds_entity_t writer, const void* message);
    explicit Publisher(const Options& options, Write write = &dds_write);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    const Entity& participant() const { return participant_; }
    // Names the node on ros_discovery_info with the writers above and
    // `writers`, and `readers`, all of this participant; again after a change.
    void announce(std::vector<const Entity*> readers, std::vector<const Entity*> writers);
    // Makes the imu/mag writer, once a mode with the magnetometer is chosen,
    // and names it on ros_discovery_info. Not on the thread that publishes.
    void publish_magnetic_field();

    // A sample's topics, each written whatever became of the others; imu/mag
    // only in a mode with the magnetometer (no writer is made otherwise).
    void publish(const ros::SampleMessages& messages);
    void publish(const ros::DiagnosticArray& diagnostics);
    // One line the node logs, on /rosout as rcl_interfaces/msg/Log, stamped
    // `wall_time_ns`, under the node's logger name ("front.imu").
    void log(LogLevel level, std::string_view message, std::int64_t wall_time_ns);
    // Messages DDS refused so far; the first refusal is said on standard error.
    std::uint64_t writeFailures() const { return write_failures_.load(); }

private:
    Entity writer(const dds_topic_descriptor_t& type, const char* ros_type, const std::string& ros_name,
                  const dds_qos_t* qos);
    void write(const Entity& writer, const void* message, const char* topic);
    void write(dds_entity_t writer, const void* message, const char* topic);

    const Options options_;
    const Write write_;
    std::atomic<std::uint64_t> write_failures_{0};
    Entity participant_;  // first made, last deleted
    Entity imu_;
    Entity imu_raw_;
    Entity mag_;
    std::atomic<dds_entity_t> mag_writer_{0};  // mag_'s, once made: the publishing thread reads it
    Entity temp_;
    Entity diagnostics_;
    Entity rosout_;
    const std::string logger_name_;
    Entity discovery_;  // ros_discovery_info, naming the node and the endpoints
    std::vector<const Entity*> readers_, writers_;  // the others', as last announced
};

}  // namespace tarsio::ros2
