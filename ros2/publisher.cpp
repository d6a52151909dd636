#include "publisher.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "diagnostic_msgs.h"
#include "sensor_msgs.h"

namespace tarsio::ros2 {
namespace {

// History depths of ROS 2's default and sensor-data profiles.
constexpr int32_t RELIABLE_DEPTH = 10;
constexpr int32_t SENSOR_DATA_DEPTH = 5;

// Cyclone's own log lines. Until DDS runs they are kept, so that a failure
// is one line with Cyclone's reason; after that they go to standard error.
struct DdsLog {
    std::mutex mutex;
    std::string last;  // the last line
    bool live = false;
};

DdsLog& dds_log() {
    static DdsLog* const log = new DdsLog;  // Cyclone's threads may log until the process ends
    return *log;
}

// Cyclone hands a sink one whole line, without its header.
void keep_dds_line(void*, const dds_log_data_t* data) {
    std::string line(data->message, data->size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
    DdsLog& log = dds_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.last = std::move(line);
    if (log.live) std::fprintf(stderr, "tarsio-ros2: DDS: %s\n", log.last.c_str());
}

dds_entity_t checked(dds_entity_t entity, const std::string& doing) {
    if (entity >= 0) return entity;
    DdsLog& log = dds_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    throw DdsError(doing + ": " + (log.last.empty() ? std::string(dds_strretcode(entity)) : log.last));
}

using QosPointer = std::unique_ptr<dds_qos_t, decltype(&dds_delete_qos)>;

QosPointer new_qos() {
    QosPointer qos(dds_create_qos(), &dds_delete_qos);
    if (!qos) throw DdsError("creating a QoS: out of memory");
    return qos;
}

// As ROS 2 sets a writer: the reliability asked for, volatile, keep-last, XCDR1 only.
QosPointer writer_qos(bool reliable) {
    QosPointer qos = new_qos();
    dds_qset_reliability(qos.get(), reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, reliable ? RELIABLE_DEPTH : SENSOR_DATA_DEPTH);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos.get(), 1, xcdr1);
    return qos;
}

// A ROS name under the namespace, as a DDS topic name.
std::string topic_name(const std::string& ros_namespace, const std::string& ros_name) {
    if (ros_name.front() == '/') return "rt" + ros_name;
    return "rt" + ros_namespace + "/" + ros_name;
}

builtin_interfaces_msg_dds__Time_ stamp_of(std::int64_t wall_time_ns) {
    return {static_cast<int32_t>(wall_time_ns / 1000000000), static_cast<uint32_t>(wall_time_ns % 1000000000)};
}

void diagonal(double (&matrix)[9], double x, double y, double z) {
    for (double& entry : matrix) entry = 0.0;
    matrix[0] = x;
    matrix[4] = y;
    matrix[8] = z;
}

geometry_msgs_msg_dds__Vector3_ vector_of(const Vector3& v, double scale = 1.0) {
    return {v.x * scale, v.y * scale, v.z * scale};
}

// No orientation (REP 145): identity, with -1 as the covariance's first element.
void no_orientation(sensor_msgs_msg_dds__Imu_& message) {
    message.orientation = {0.0, 0.0, 0.0, 1.0};
    diagonal(message.orientation_covariance, 0.0, 0.0, 0.0);
    message.orientation_covariance[0] = -1.0;
}

// The board's orientation in east, north, up (REP 103), normalised; false for a zero quaternion.
bool orientation_of(const Quaternion& chip, geometry_msgs_msg_dds__Quaternion_& orientation) {
    const Quaternion q = toEnuOrientation(chip);
    const double norm = std::sqrt(double{q.w} * q.w + double{q.x} * q.x + double{q.y} * q.y + double{q.z} * q.z);
    if (!(norm > 0.0)) return false;
    orientation = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
    return true;
}

}  // namespace

Entity::~Entity() {
    if (id_ > 0) static_cast<void>(dds_delete(id_));
}

Entity::Entity(Entity&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Entity& Entity::operator=(Entity&& other) noexcept {
    if (this != &other) {
        Entity gone(std::exchange(id_, std::exchange(other.id_, 0)));
    }
    return *this;
}

Publisher::Publisher(const Options& options, Write write) : options_(options), write_(write) {
    dds_set_log_sink(&keep_dds_line, nullptr);
    QosPointer participant_qos = new_qos();
    static constexpr char ENCLAVE[] = "enclave=/;";  // what a ROS 2 node's participant announces
    dds_qset_userdata(participant_qos.get(), ENCLAVE, sizeof ENCLAVE - 1);
    participant_ = Entity(checked(dds_create_participant(options.domain, participant_qos.get(), nullptr),
                                  "starting DDS on domain " + std::to_string(options.domain)));
    const bool reliable = options.qos == ros2::Qos::Reliable;
    const QosPointer samples = writer_qos(reliable);
    imu_ = writer(sensor_msgs_msg_dds__Imu__desc, "imu/data", samples.get());
    imu_raw_ = writer(sensor_msgs_msg_dds__Imu__desc, "imu/data_raw", samples.get());
    mag_ = writer(sensor_msgs_msg_dds__MagneticField__desc, "imu/mag", samples.get());
    temp_ = writer(sensor_msgs_msg_dds__Temperature__desc, "imu/temp", samples.get());
    diagnostics_ = writer(diagnostic_msgs_msg_dds__DiagnosticArray__desc, "/diagnostics", writer_qos(true).get());
    std::lock_guard<std::mutex> lock(dds_log().mutex);
    dds_log().live = true;
}

// The topic belongs to the participant and goes with it.
Entity Publisher::writer(const dds_topic_descriptor_t& type, const std::string& ros_name, const dds_qos_t* qos) {
    const std::string name = topic_name(options_.ros_namespace, ros_name);
    const dds_entity_t topic = checked(dds_create_topic(participant_.get(), &type, name.c_str(), nullptr, nullptr),
                                       "creating topic " + name);
    return Entity(checked(dds_create_writer(participant_.get(), topic, qos, nullptr), "creating a writer of " + name));
}

void Publisher::write(const Entity& writer, const void* message, const char* topic) {
    const dds_return_t result = write_(writer.get(), message);
    if (result >= 0) return;
    if (write_failures_.fetch_add(1) == 0) {
        std::fprintf(stderr, "tarsio-ros2: DDS: writing %s: %s (later failures are counted in /diagnostics)\n",
                     topic, dds_strretcode(result));
    }
}

void Publisher::publish(const BNO055::AllData& sample, std::int64_t wall_time_ns, bool fusion) {
    const NoiseVariances& v = options_.variances;
    std_msgs_msg_dds__Header_ header{stamp_of(wall_time_ns), const_cast<char*>(options_.frame_id.c_str())};

    sensor_msgs_msg_dds__Imu_ imu{};
    imu.header = header;
    imu.angular_velocity = vector_of(sample.gyro);
    diagonal(imu.angular_velocity_covariance, v.angular_velocity, v.angular_velocity, v.angular_velocity);
    imu.linear_acceleration = vector_of(sample.accel);
    diagonal(imu.linear_acceleration_covariance, v.linear_acceleration, v.linear_acceleration, v.linear_acceleration);
    no_orientation(imu);
    write(imu_raw_, &imu, "imu/data_raw");
    if (fusion && orientation_of(sample.quat, imu.orientation)) {
        diagonal(imu.orientation_covariance, v.orientation[0], v.orientation[1], v.orientation[2]);
    }
    write(imu_, &imu, "imu/data");

    sensor_msgs_msg_dds__MagneticField_ mag{};
    mag.header = header;
    mag.magnetic_field = vector_of(sample.mag, 1e-6);  // µT to T
    diagonal(mag.magnetic_field_covariance, v.magnetic_field, v.magnetic_field, v.magnetic_field);
    write(mag_, &mag, "imu/mag");

    sensor_msgs_msg_dds__Temperature_ temp{header, static_cast<double>(sample.temp), v.temperature};
    write(temp_, &temp, "imu/temp");
}

void Publisher::publish(const Health& health, std::int64_t wall_time_ns, const std::string& hardware_id) {
    std::vector<diagnostic_msgs_msg_dds__KeyValue_> values;
    for (const auto& [key, value] : health.values) {
        values.push_back({const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str())});
    }
    diagnostic_msgs_msg_dds__DiagnosticStatus_ status{};
    status.level = static_cast<uint8_t>(health.level);
    status.name = const_cast<char*>("tarsio_ros2: BNO055");
    status.message = const_cast<char*>(health.message.c_str());
    status.hardware_id = const_cast<char*>(hardware_id.c_str());
    status.values = {static_cast<uint32_t>(values.size()), static_cast<uint32_t>(values.size()), values.data(), false};
    diagnostic_msgs_msg_dds__DiagnosticArray_ array{};
    array.header = {stamp_of(wall_time_ns), const_cast<char*>(options_.frame_id.c_str())};
    array.status = {1, 1, &status, false};
    write(diagnostics_, &array, "/diagnostics");
}

}  // namespace tarsio::ros2
