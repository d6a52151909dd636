/*
 * Makes the node's DDS participant and topic writers, and turns the driver's records into the C
 * structs Cyclone writes. The structs borrow strings from the records, so a record has to live
 * until its write returns. An entity that cannot be made throws DdsError, with the last line
 * Cyclone logged if a log sink has kept one; a failed write is counted, and only the first is
 * printed. The magnetometer's writer may come later than the others, and the node is then
 * announced again with the endpoint lists of the last announcement.
 */
#include "publisher.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "diagnostic_msgs.h"
#include "names.hpp"
#include "rcl_interfaces.h"
#include "ros_graph.hpp"
#include "sensor_msgs.h"

namespace tarsio::ros2 {
namespace {

// History depths of ROS 2's default and sensor-data profiles.
constexpr int32_t RELIABLE_DEPTH = 10;
constexpr int32_t SENSOR_DATA_DEPTH = 5;

// Cyclone's own log lines. Until DDS runs they are kept, so that a failure
// is one line with Cyclone's reason; after that they go to standard error.
struct DdsLog {
    // Guards the two fields below, as the sink may run on Cyclone's threads as well as the
    // caller's.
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

// As ROS 2 sets a writer: the reliability asked for, volatile, keep-last, XCDR1 only.
QosPointer writer_qos(bool reliable) {
    QosPointer qos = new_qos();
    // 100 ms is the longest a reliable write may wait for room before it fails.
    dds_qset_reliability(qos.get(), reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, reliable ? RELIABLE_DEPTH : SENSOR_DATA_DEPTH);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos.get(), 1, xcdr1);
    return qos;
}

// The library's records as the types idlc made of the same definitions.
builtin_interfaces_msg_dds__Time_ dds_of(const ros::Time& t) { return {t.sec, t.nanosec}; }
std_msgs_msg_dds__Header_ dds_of(const ros::Header& h) {
    return {dds_of(h.stamp), const_cast<char*>(h.frame_id.c_str())};  // read only, while the record lives
}
geometry_msgs_msg_dds__Vector3_ dds_of(const ros::Vector3& v) { return {v.x, v.y, v.z}; }
geometry_msgs_msg_dds__Quaternion_ dds_of(const ros::Quaternion& q) { return {q.x, q.y, q.z, q.w}; }
void copy(const ros::Covariance& from, double (&to)[9]) { std::copy(from.begin(), from.end(), to); }

sensor_msgs_msg_dds__Imu_ dds_of(const ros::Imu& imu) {
    sensor_msgs_msg_dds__Imu_ out{};
    out.header = dds_of(imu.header);
    out.orientation = dds_of(imu.orientation);
    copy(imu.orientation_covariance, out.orientation_covariance);
    out.angular_velocity = dds_of(imu.angular_velocity);
    copy(imu.angular_velocity_covariance, out.angular_velocity_covariance);
    out.linear_acceleration = dds_of(imu.linear_acceleration);
    copy(imu.linear_acceleration_covariance, out.linear_acceleration_covariance);
    return out;
}

}  // namespace

// Cyclone gives a negative code in place of a handle on failure. The reason thrown is its last
// logged line; the code's own text serves when nothing was logged.
dds_entity_t checked(dds_entity_t entity, const std::string& doing) {
    if (entity >= 0) return entity;
    DdsLog& log = dds_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    throw DdsError(doing + ": " + (log.last.empty() ? std::string(dds_strretcode(entity)) : log.last));
}

// DDS copies a QoS when it creates an entity, so callers may let this pointer go, even a
// temporary, right after.
QosPointer new_qos() {
    QosPointer qos(dds_create_qos(), &dds_delete_qos);
    if (!qos) throw DdsError("creating a QoS: out of memory");
    return qos;
}

// An id of 0 or less owns nothing. The result is dropped because a destructor cannot report it,
// and a child may already have gone with its participant.
Entity::~Entity() {
    if (id_ > 0) static_cast<void>(dds_delete(id_));
}

Entity::Entity(Entity&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

Entity& Entity::operator=(Entity&& other) noexcept {
    if (this != &other) {
        // With 5 here and 9 in `other`, the inner exchange leaves 0 in `other`, the outer puts 9
        // here, and `gone` takes 5 and deletes it at the end of the block.
        Entity gone(std::exchange(id_, std::exchange(other.id_, 0)));
    }
    return *this;
}

// /rosout's QoS as rcl gives it: keep last 1000, reliable, transient local, a lifespan of 10 s.
QosPointer rosout_qos() {
    // Starts from the reliable writer's profile and overrides the rest, so a reader that joins
    // late can still get the last 10 s of lines, up to 1000.
    QosPointer qos = writer_qos(true);
    dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 1000);
    dds_qset_lifespan(qos.get(), DDS_SECS(10));
    return qos;
}

// rcl_interfaces/msg/Log's levels.
std::uint8_t rosout_level(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return 10;
        case LogLevel::Info: return 20;
        case LogLevel::Warning: return 30;
        case LogLevel::Error: return 40;
    }
    return 40;
}

Publisher::Publisher(const Options& options, Write write)
    : options_(options), write_(write), logger_name_(logger_name(options)) {
    // The sink goes in before the participant is created, so that a failure to start has Cyclone's
    // reason to give.
    dds_set_log_sink(&keep_dds_line, nullptr);
    QosPointer participant_qos = new_qos();
    static constexpr char ENCLAVE[] = "enclave=/;";  // what a ROS 2 node's participant announces
    // The terminating NUL stays out: 10 bytes of the array's 11.
    dds_qset_userdata(participant_qos.get(), ENCLAVE, sizeof ENCLAVE - 1);
    participant_ = Entity(checked(dds_create_participant(options.domain, participant_qos.get(), nullptr),
                                  "starting DDS on domain " + std::to_string(options.domain)));
    const bool reliable = options.qos == ros2::Qos::Reliable;
    const QosPointer samples = writer_qos(reliable);
    imu_ = writer(sensor_msgs_msg_dds__Imu__desc, "sensor_msgs/msg/Imu", "imu/data", samples.get());
    imu_raw_ = writer(sensor_msgs_msg_dds__Imu__desc, "sensor_msgs/msg/Imu", "imu/data_raw", samples.get());
    // No announcement comes of this call, because discovery_ is still empty here; the node's
    // endpoints are first announced when announce() is called on the finished object.
    if (ros::publishesMagneticField(options.mode)) publish_magnetic_field();
    temp_ = writer(sensor_msgs_msg_dds__Temperature__desc, "sensor_msgs/msg/Temperature", "imu/temp", samples.get());
    diagnostics_ = writer(diagnostic_msgs_msg_dds__DiagnosticArray__desc, "diagnostic_msgs/msg/DiagnosticArray",
                          "/diagnostics", writer_qos(true).get());
    rosout_ = writer(rcl_interfaces_msg_dds__Log__desc, "rcl_interfaces/msg/Log", "/rosout", rosout_qos().get());
    discovery_ = discovery_writer(participant_, options.distro);
    // Last, so that a failure above is reported once, in the exception, and not also printed by
    // the sink.
    std::lock_guard<std::mutex> lock(dds_log().mutex);
    dds_log().live = true;
}

// Keeps both lists for a later announcement, so the entities they point to must still exist when
// publish_magnetic_field makes one. Taking the lists by value lets that method pass the members
// themselves.
void Publisher::announce(std::vector<const Entity*> readers, std::vector<const Entity*> writers) {
    readers_ = std::move(readers);
    writers_ = std::move(writers);
    std::vector<const Entity*> all{&imu_, &imu_raw_, &temp_, &diagnostics_, &rosout_};
    if (mag_.get() > 0) all.push_back(&mag_);
    all.insert(all.end(), writers_.begin(), writers_.end());
    announce_node(discovery_, participant_, options_, readers_, all);
}

// Does nothing once the writer exists, so calling it again is harmless.
void Publisher::publish_magnetic_field() {
    if (mag_.get() > 0) return;
    mag_ = writer(sensor_msgs_msg_dds__MagneticField__desc, "sensor_msgs/msg/MagneticField", "imu/mag",
                  writer_qos(options_.qos == ros2::Qos::Reliable).get());
    // publish() reads this atomic handle and not mag_, so on another thread it sees either no
    // writer or a finished one.
    mag_writer_ = mag_.get();
    if (discovery_.get() > 0) announce(readers_, writers_);
}

// The topic belongs to the participant and goes with it.
Entity Publisher::writer(const dds_topic_descriptor_t& type, const char* ros_type, const std::string& ros_name,
                         const dds_qos_t* qos) {
    // Without a namespace or remap, imu/data becomes rt/imu/data: ROS 2 puts rt before a topic's
    // name in DDS.
    const std::string name = "rt" + resolved_name(options_, ros_name);
    const dds_entity_t topic = checked(dds_create_topic(participant_.get(), &type, name.c_str(), nullptr, nullptr),
                                       "creating topic " + name);
    const QosPointer hashed = with_type_hash(qos, ros_type, options_.distro);
    return Entity(checked(dds_create_writer(participant_.get(), topic, hashed.get(), nullptr),
                          "creating a writer of " + name));
}

void Publisher::write(const Entity& writer, const void* message, const char* topic) {
    write(writer.get(), message, topic);
}

void Publisher::write(dds_entity_t writer, const void* message, const char* topic) {
    const dds_return_t result = write_(writer, message);
    if (result >= 0) return;
    // fetch_add returns the count from before it, so the one failure that sees 0 prints, even when
    // several threads write.
    if (write_failures_.fetch_add(1) == 0) {
        std::fprintf(stderr, "tarsio-ros2: DDS: writing %s: %s (later failures are counted in /diagnostics)\n",
                     topic, dds_strretcode(result));
    }
}

void Publisher::publish(const ros::SampleMessages& messages) {
    const sensor_msgs_msg_dds__Imu_ raw = dds_of(messages.imu_raw);
    write(imu_raw_, &raw, "imu/data_raw");
    const sensor_msgs_msg_dds__Imu_ imu = dds_of(messages.imu);
    write(imu_, &imu, "imu/data");
    // The handle is loaded once, so the check and the write use the same value. A field sample is
    // skipped while its writer does not exist.
    if (const dds_entity_t mag_writer = mag_writer_.load(); messages.mag && mag_writer > 0) {
        sensor_msgs_msg_dds__MagneticField_ mag{};
        mag.header = dds_of(messages.mag->header);
        mag.magnetic_field = dds_of(messages.mag->magnetic_field);
        copy(messages.mag->magnetic_field_covariance, mag.magnetic_field_covariance);
        write(mag_writer, &mag, "imu/mag");
    }
    const sensor_msgs_msg_dds__Temperature_ temp{dds_of(messages.temp.header), messages.temp.temperature,
                                                 messages.temp.variance};
    write(temp_, &temp, "imu/temp");
}

void Publisher::log(LogLevel level, std::string_view message, std::int64_t wall_time_ns) {
    // A string_view need not end in a NUL, which the C field needs; the copy lives until the write
    // returns.
    const std::string text(message);
    const ros::Time stamp = ros::stampOf(wall_time_ns);
    rcl_interfaces_msg_dds__Log_ line{};
    line.stamp = dds_of(stamp);
    line.level = rosout_level(level);
    line.name = const_cast<char*>(logger_name_.c_str());
    line.msg = const_cast<char*>(text.c_str());
    line.file = const_cast<char*>("");  // the driver's lines carry no source place
    line.function = const_cast<char*>("");
    line.line = 0;
    write(rosout_, &line, "/rosout");
}

void Publisher::publish(const ros::DiagnosticArray& diagnostics) {
    std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> statuses;
    // Sized up front and not grown, because each status keeps a pointer into its own inner vector.
    // That pointer is taken only after the inner vector is filled.
    std::vector<std::vector<diagnostic_msgs_msg_dds__KeyValue_>> values(diagnostics.status.size());
    for (std::size_t i = 0; i < diagnostics.status.size(); ++i) {
        const ros::DiagnosticStatus& status = diagnostics.status[i];
        for (const ros::KeyValue& pair : status.values) {
            values[i].push_back({const_cast<char*>(pair.key.c_str()), const_cast<char*>(pair.value.c_str())});
        }
        diagnostic_msgs_msg_dds__DiagnosticStatus_ out{};
        out.level = static_cast<uint8_t>(status.level);
        out.name = const_cast<char*>(status.name.c_str());
        out.message = const_cast<char*>(status.message.c_str());
        out.hardware_id = const_cast<char*>(status.hardware_id.c_str());
        out.values = {static_cast<uint32_t>(values[i].size()), static_cast<uint32_t>(values[i].size()),
                      values[i].data(), false};
        statuses.push_back(out);
    }
    diagnostic_msgs_msg_dds__DiagnosticArray_ array{};
    array.header = dds_of(diagnostics.header);
    // The address of the statuses is taken after the loop, since push_back may move them. The
    // false leaves the memory with the vector.
    array.status = {static_cast<uint32_t>(statuses.size()), static_cast<uint32_t>(statuses.size()), statuses.data(),
                    false};
    write(diagnostics_, &array, "/diagnostics");
}

}  // namespace tarsio::ros2
