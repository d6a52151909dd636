// A Cyclone DDS subscriber to tarsio-ros2's topics, for the tests: every
// message received as one JSON line on standard output, with the time it
// was taken; also what the ROS 2 graph sees: the ros_discovery_info
// messages (in Humble's layout with --humble) and every writer and reader
// discovered, with its type name and user data.
//   cyclone_subscriber SECONDS DOMAIN [--best-effort] [--humble] [NAMESPACE...]
// With no namespace, the topics at the root. Runs on the configuration that
// CYCLONEDDS_URI names (the tests keep it on loopback).
#include <dds/dds.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostic_msgs.h"
#include "rcl_interfaces.h"
#include "rmw_dds_common.h"
#include "ros_graph.hpp"
#include "sensor_msgs.h"

namespace {

// Nanoseconds since the Unix epoch. The seconds are widened before the multiplication so the
// product is computed in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t wall_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Cyclone returns handles and result codes through the same signed integer, negative for an error,
// so this also checks the attach and wait results in main. A failure ends the process with status
// 1; callers can use the returned value without another test.
dds_entity_t check(dds_entity_t entity, const char* doing) {
    if (entity < 0) {
        std::fprintf(stderr, "cyclone_subscriber: %s: %s\n", doing, dds_strretcode(entity));
        std::exit(1);
    }
    return entity;
}

// The cast comes before the multiplication because 3 s is already 3000000000 ns, more than a
// signed 32-bit integer holds.
std::int64_t stamp_ns(const std_msgs_msg_dds__Header_& h) {
    return static_cast<std::int64_t>(h.stamp.sec) * 1000000000 + h.stamp.nanosec;
}

// Opens the line's JSON object and leaves it open: the caller adds fields that start with a comma,
// then the closing brace and newline. The receipt time is read here, while printing, so samples
// taken in one batch get successive times.
void print_header(const char* topic, const std_msgs_msg_dds__Header_& h) {
    std::printf("{\"topic\": \"%s\", \"receipt_ns\": %" PRId64 ", \"stamp_ns\": %" PRId64 ", \"frame_id\": \"%s\"", topic,
                wall_ns(), stamp_ns(h), h.frame_id);
}

// The parameter is a reference to an array of exactly nine, so a matrix of another size does not
// compile. Seventeen significant digits let a reader recover the exact double.
void print_matrix(const char* name, const double (&m)[9]) {
    std::printf(", \"%s\": [", name);
    for (int i = 0; i < 9; ++i) std::printf("%s%.17g", i ? ", " : "", m[i]);
    std::printf("]");
}

void print_vector(const char* name, const geometry_msgs_msg_dds__Vector3_& v) {
    std::printf(", \"%s\": [%.17g, %.17g, %.17g]", name, v.x, v.y, v.z);
}

void print(const char* topic, const sensor_msgs_msg_dds__Imu_& m) {
    print_header(topic, m.header);
    std::printf(", \"orientation\": [%.17g, %.17g, %.17g, %.17g]", m.orientation.x, m.orientation.y, m.orientation.z,
                m.orientation.w);
    print_matrix("orientation_covariance", m.orientation_covariance);
    print_vector("angular_velocity", m.angular_velocity);
    print_matrix("angular_velocity_covariance", m.angular_velocity_covariance);
    print_vector("linear_acceleration", m.linear_acceleration);
    print_matrix("linear_acceleration_covariance", m.linear_acceleration_covariance);
    std::printf("}\n");
}

void print(const char* topic, const sensor_msgs_msg_dds__MagneticField_& m) {
    print_header(topic, m.header);
    print_vector("magnetic_field", m.magnetic_field);
    print_matrix("magnetic_field_covariance", m.magnetic_field_covariance);
    std::printf("}\n");
}

void print(const char* topic, const sensor_msgs_msg_dds__Temperature_& m) {
    print_header(topic, m.header);
    std::printf(", \"temperature\": %.17g, \"variance\": %.17g}\n", m.temperature, m.variance);
}

// A string as JSON writes it.
void print_string(const char* text) {
    std::putchar('"');
    for (const char* c = text; *c != '\0'; ++c) {
        // A quote or backslash gets a backslash in front, so a"b is written as a\"b.
        if (*c == '"' || *c == '\\') {
            std::printf("\\%c", *c);
        } else if (static_cast<unsigned char>(*c) < 0x20) {
            std::printf("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(*c)));
        } else {
            std::putchar(*c);
        }
    }
    std::putchar('"');
}

// Log carries its own stamp and no header, so the line is opened here and has no receipt_ns. Its
// free text goes through print_string, since log messages may hold quotes or newlines.
void print(const char* topic, const rcl_interfaces_msg_dds__Log_& m) {
    std::printf("{\"topic\": \"%s\", \"stamp_ns\": %" PRId64 ", \"level\": %u, \"name\": ", topic,
                static_cast<std::int64_t>(m.stamp.sec) * 1000000000 + m.stamp.nanosec, m.level);
    print_string(m.name);
    std::printf(", \"msg\": ");
    print_string(m.msg);
    std::printf(", \"file\": ");
    print_string(m.file);
    std::printf(", \"function\": ");
    print_string(m.function);
    std::printf(", \"line\": %u}\n", m.line);
}

void print(const char* topic, const diagnostic_msgs_msg_dds__DiagnosticArray_& m) {
    print_header(topic, m.header);
    std::printf(", \"status\": [");
    // The comma is written before every element but the first, so an empty sequence gives [] and
    // no comma trails.
    for (std::uint32_t i = 0; i < m.status._length; ++i) {
        const auto& s = m.status._buffer[i];
        std::printf("%s{\"level\": %u, \"name\": \"%s\", \"message\": \"%s\", \"hardware_id\": \"%s\", \"values\": {",
                    i ? ", " : "", s.level, s.name, s.message, s.hardware_id);
        for (std::uint32_t k = 0; k < s.values._length; ++k) {
            std::printf("%s\"%s\": \"%s\"", k ? ", " : "", s.values._buffer[k].key, s.values._buffer[k].value);
        }
        // Closes the values object and then the status entry; the array and the line itself are
        // closed after the loop.
        std::printf("}}");
    }
    std::printf("]}\n");
}

// Two digits for each byte, leading zero kept, so the bytes 0a ff print as "0aff" and the text is
// always twice the size given.
void print_hex(const std::uint8_t* bytes, std::size_t size) {
    std::printf("\"");
    for (std::size_t i = 0; i < size; ++i) std::printf("%02x", bytes[i]);
    std::printf("\"");
}

// A template because the two discovery layouts have different sequence types. The length comes
// from sizeof on the element's own array, so each layout prints its gids in full.
template <typename Sequence>
void print_gids(const char* name, const Sequence& gids) {
    std::printf(", \"%s\": [", name);
    for (std::uint32_t i = 0; i < gids._length; ++i) {
        if (i) std::printf(", ");
        print_hex(gids._buffer[i].data, sizeof gids._buffer[i].data);
    }
    std::printf("]");
}

// One body for both layouts, which share field names but not types. The participant's gid comes
// first, then each node with the gids of its readers and writers.
template <typename Info>
void print_entities(const char* topic, const Info& m) {
    std::printf("{\"topic\": \"%s\", \"gid\": ", topic);
    print_hex(m.gid.data, sizeof m.gid.data);
    std::printf(", \"nodes\": [");
    for (std::uint32_t i = 0; i < m.node_entities_info_seq._length; ++i) {
        const auto& node = m.node_entities_info_seq._buffer[i];
        std::printf("%s{\"namespace\": \"%s\", \"name\": \"%s\"", i ? ", " : "", node.node_namespace, node.node_name);
        print_gids("readers", node.reader_gid_seq);
        print_gids("writers", node.writer_gid_seq);
        std::printf("}");
    }
    std::printf("]}\n");
}

void print(const char* topic, const rmw_dds_common_msg_dds__ParticipantEntitiesInfo_& m) { print_entities(topic, m); }
void print(const char* topic, const rmw_dds_common_humble_msg_dds__ParticipantEntitiesInfo_& m) {
    print_entities(topic, m);
}

// A writer or reader as discovery announced it, under "(writer)" or "(reader)".
void print(const char* kind, const dds_builtintopic_endpoint_t& w) {
    void* user_data = nullptr;
    size_t size = 0;
    // Without user data the size is forced to 0, and the precision in the format below then prints
    // none of it. Otherwise the call hands over an allocated copy, which dds_free releases after
    // printing.
    if (!dds_qget_userdata(w.qos, &user_data, &size)) size = 0;
    std::printf("{\"topic\": \"%s\", \"topic_name\": \"%s\", \"type_name\": \"%s\", \"guid\": ", kind,
                w.topic_name, w.type_name);
    print_hex(w.key.v, sizeof w.key.v);
    std::printf(", \"participant\": ");
    print_hex(w.participant_key.v, sizeof w.participant_key.v);
    std::printf(", \"user_data\": \"%.*s\"}\n", static_cast<int>(size), static_cast<const char*>(user_data));
    dds_free(user_data);
}

// Readers of different message types fit in one vector because take is the take_all instance for
// the reader's own type. The two must be set together: take_all casts the samples without a check.
// The reader belongs to the participant, so copying this struct is harmless.
struct Subscription {
    std::string topic;
    dds_entity_t reader;
    void (*take)(const Subscription&);
};

// Drains the reader, printing each message through the print overload for its type. Those
// overloads must be declared above this template: the message types are global, so lookup at
// instantiation would not find a later one in the unnamed namespace.
template <typename Message>
void take_all(const Subscription& s) {
    // Null pointers ask Cyclone to lend its own sample memory instead of filling buffers of ours.
    void* samples[16] = {};
    dds_sample_info_t infos[16];
    for (;;) {
        const dds_return_t n = dds_take(s.reader, samples, infos, 16, 16);
        // Zero means the reader is empty, a negative value an error; both end the loop. With 20
        // samples waiting, the rounds take 16, 4 and then none.
        if (n <= 0) break;
        for (dds_return_t i = 0; i < n; ++i) {
            // A sample without valid data only reports a change of state, such as an endpoint that
            // went away, and its other fields must not be read.
            if (infos[i].valid_data) print(s.topic.c_str(), *static_cast<const Message*>(samples[i]));
        }
        // The loan goes back only after printing, because the strings in the samples live in the
        // lent memory.
        dds_return_loan(s.reader, samples, n);
    }
}

template <typename Message>
Subscription subscribe(dds_entity_t participant, const dds_topic_descriptor_t& type, const std::string& ros_name,
                       const dds_qos_t* qos) {
    // ROS 2 puts "rt" before topic names on DDS, so /imu/data becomes rt/imu/data;
    // ros_discovery_info goes without it. The printed label stays the ROS name.
    const std::string name = ros_name == "ros_discovery_info" ? ros_name : "rt" + ros_name;
    const dds_entity_t topic = check(dds_create_topic(participant, &type, name.c_str(), nullptr, nullptr), "topic");
    return {ros_name, check(dds_create_reader(participant, topic, qos, nullptr), "reader"), &take_all<Message>};
}

// ros_discovery_info as rmw reads it, reliable and transient local, but
// deep enough to keep every participant's message (the type has no key:
// all of them are one instance).
Subscription subscribe_discovery(dds_entity_t participant, bool humble) {
    using tarsio::ros2::RosDistro;
    // The descriptor and the Message type below must follow the same flag: the descriptor decides
    // the memory layout that take_all casts to.
    const dds_topic_descriptor_t& type = tarsio::ros2::discovery_type(humble ? RosDistro::Humble : RosDistro::IronOrLater);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    // Transient local lets this late joiner receive what live writers published before it
    // appeared.
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1000);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos, 1, xcdr1);
    const Subscription s =
        humble ? subscribe<rmw_dds_common_humble_msg_dds__ParticipantEntitiesInfo_>(participant, type,
                                                                                     "ros_discovery_info", qos)
               : subscribe<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_>(participant, type, "ros_discovery_info",
                                                                             qos);
    dds_delete_qos(qos);
    return s;
}

// Built-in topics need no dds_create_topic: the constant stands in for the topic handle. Writers
// and readers arrive as the same sample type, so the label alone tells them apart.
Subscription subscribe_endpoints(dds_entity_t participant, bool writers) {
    const dds_entity_t builtin = writers ? DDS_BUILTIN_TOPIC_DCPSPUBLICATION : DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION;
    return {writers ? "(writer)" : "(reader)", check(dds_create_reader(participant, builtin, nullptr, nullptr),
                                                     "builtin reader"),
            &take_all<dds_builtintopic_endpoint_t>};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cyclone_subscriber SECONDS DOMAIN [--best-effort] [--humble] [NAMESPACE...]\n");
        return 2;
    }
    // Never Cyclone's defaults (multicast on the first interface): the loopback configuration or nothing.
    if (std::getenv("CYCLONEDDS_URI") == nullptr) {
        std::fprintf(stderr, "cyclone_subscriber: CYCLONEDDS_URI names no configuration\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const auto domain = static_cast<dds_domainid_t>(std::atoi(argv[2]));
    bool best_effort = false;
    bool humble = false;
    std::vector<std::string> namespaces;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--best-effort") {
            best_effort = true;
        } else if (std::string(argv[i]) == "--humble") {
            humble = true;
        } else {
            namespaces.push_back(argv[i]);
        }
    }
    // The empty namespace gives /imu/data, while /robot gives /robot/imu/data.
    if (namespaces.empty()) namespaces.push_back("");

    const dds_entity_t participant = check(dds_create_participant(domain, nullptr, nullptr), "participant");
    dds_qos_t* qos = dds_create_qos();
    // A reliable reader does not match a best-effort writer; a best-effort reader matches both
    // kinds.
    dds_qset_reliability(qos, best_effort ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1000);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos, 1, xcdr1);
    std::vector<Subscription> subscriptions;
    for (const std::string& ns : namespaces) {
        subscriptions.push_back(subscribe<sensor_msgs_msg_dds__Imu_>(participant, sensor_msgs_msg_dds__Imu__desc, ns + "/imu/data", qos));
        subscriptions.push_back(subscribe<sensor_msgs_msg_dds__Imu_>(participant, sensor_msgs_msg_dds__Imu__desc, ns + "/imu/data_raw", qos));
        subscriptions.push_back(subscribe<sensor_msgs_msg_dds__MagneticField_>(participant, sensor_msgs_msg_dds__MagneticField__desc, ns + "/imu/mag", qos));
        subscriptions.push_back(subscribe<sensor_msgs_msg_dds__Temperature_>(participant, sensor_msgs_msg_dds__Temperature__desc, ns + "/imu/temp", qos));
    }
    // Diagnostics and the log are subscribed once, at the root, whatever namespaces were given.
    subscriptions.push_back(subscribe<diagnostic_msgs_msg_dds__DiagnosticArray_>(participant, diagnostic_msgs_msg_dds__DiagnosticArray__desc, "/diagnostics", qos));
    subscriptions.push_back(subscribe<rcl_interfaces_msg_dds__Log_>(participant, rcl_interfaces_msg_dds__Log__desc, "/rosout", qos));
    dds_delete_qos(qos);
    subscriptions.push_back(subscribe_discovery(participant, humble));
    subscriptions.push_back(subscribe_endpoints(participant, true));
    subscriptions.push_back(subscribe_endpoints(participant, false));

    const dds_entity_t waitset = check(dds_create_waitset(participant), "waitset");
    for (std::size_t i = 0; i < subscriptions.size(); ++i) {
        // The condition holds while the reader has any sample at all. Taking removes the samples
        // and so clears it; merely reading them would leave it set and make the wait return at
        // once.
        const dds_entity_t condition = check(dds_create_readcondition(subscriptions[i].reader, DDS_ANY_STATE), "condition");
        // The attached value is the index into subscriptions, which the wait hands back, so the
        // vector must keep its order from here on.
        check(dds_waitset_attach(waitset, condition, static_cast<dds_attach_t>(i)), "attach");
    }
    // Printed once every reader exists and flushed at once, since output to a pipe is buffered. It
    // does not say that any writer has been matched yet.
    std::printf("{\"ready\": true}\n");
    std::fflush(stdout);
    const dds_time_t end = dds_time() + static_cast<dds_time_t>(seconds * 1e9);
    // One slot for every condition: the wait returns how many triggered,
    // which may be more than the slots it was given (it fills only those).
    std::vector<dds_attach_t> triggered(subscriptions.size());
    while (dds_time() < end) {
        // The deadline is absolute, so traffic does not prolong the run. A timeout returns 0, the
        // inner loop does nothing and the outer one ends.
        const dds_return_t n = dds_waitset_wait_until(waitset, triggered.data(), triggered.size(), end);
        check(n, "waitset");
        for (dds_return_t i = 0; i < n && static_cast<std::size_t>(i) < triggered.size(); ++i) {
            const Subscription& s = subscriptions[static_cast<std::size_t>(triggered[i])];
            s.take(s);
        }
    }
    std::fflush(stdout);
    // Deleting the participant also deletes the readers, topics, conditions and waitset created
    // under it.
    dds_delete(participant);
    return 0;
}
