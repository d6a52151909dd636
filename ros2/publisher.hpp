// The ROS 2 topics of one chip, written with Cyclone DDS as a ROS 2 node
// writes them: topic "rt/" + the ROS name, the types of the ROS messages
// (compiled from ros2/idl), XCDR1, volatile, keep-last.
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "health.hpp"
#include "options.hpp"
#include "tarsio/bno055.hpp"

namespace tarsio::ros2 {

// A DDS call that failed: what was being done and DDS's reason.
class DdsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Publisher {
public:
    explicit Publisher(const Options& options);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // The four sample topics; `fusion` says whether the mode gives an orientation.
    void publish(const BNO055::AllData& sample, std::int64_t wall_time_ns, bool fusion);
    void publish(const Health& health, std::int64_t wall_time_ns, const std::string& hardware_id);

private:
    dds_entity_t writer(const dds_topic_descriptor_t& type, const std::string& ros_name, const dds_qos_t* qos);

    const Options options_;
    dds_entity_t participant_ = 0;
    dds_entity_t imu_ = 0;
    dds_entity_t imu_raw_ = 0;
    dds_entity_t mag_ = 0;
    dds_entity_t temp_ = 0;
    dds_entity_t diagnostics_ = 0;
};

}  // namespace tarsio::ros2
