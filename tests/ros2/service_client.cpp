// A client of tarsio-ros2's services for the tests, as `ros2 param` and
// `ros2 service call` are on rmw_cyclonedds: requests on "rq/NODE/SERVICERequest"
// from a writer whose user data holds "clientid=...;", replies read from
// "rr/NODE/SERVICEReply" and kept only when their header names that writer.
// It prints the reply as one JSON line; after a set, also the parameter
// event that reports it (null when none came within two seconds).
//   service_client DOMAIN NODE list
//   service_client DOMAIN NODE get NAME...
//   service_client DOMAIN NODE describe NAME...
//   service_client DOMAIN NODE types NAME...
//   service_client DOMAIN NODE set NAME bool|integer|double|string|doubles VALUE [NAME TYPE VALUE]...
//   service_client DOMAIN NODE set_atomically NAME TYPE VALUE [NAME TYPE VALUE]...
//   service_client DOMAIN NODE call SERVICE         (std_srvs/srv/Trigger)
//   service_client DOMAIN NODE describe_type HASH   (~/get_type_description)
// NODE is the node's full name ("/front/imu"). Runs on the configuration
// that CYCLONEDDS_URI names (the tests keep it on loopback).
#include <dds/dds.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rcl_interfaces.h"
#include "service.hpp"
#include "std_srvs.h"
#include "type_description_interfaces.h"

namespace {

// Sends one service request to a node over DDS and prints the reply as JSON. main turns the
// command's words into a request struct and passes it to ask, which builds a Call: its constructor
// creates the topics and endpoints and waits for their peers, and send writes the request and
// waits for the matching reply. The json functions then turn the reply into text, printed once it
// is complete. Errors that are detected end the process through fail. Request buffers and the kept
// reply are never freed, because the process ends right after printing.
constexpr dds_duration_t MATCH_WAIT = DDS_SECS(20);
// The failure text in send spells out this time as 10 s, so change the two together.
constexpr dds_duration_t REPLY_WAIT = DDS_SECS(10);

// Being noreturn, it can end functions that must return a value, such as send and value_of. The
// reason goes to stderr, which leaves stdout free of partial JSON.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "service_client: %s\n", why.c_str());
    std::exit(1);
}

// Works for entities and for plain return codes, since DDS reports errors in both as negative
// numbers. Zero and above pass through, including the zero that a timed-out wait returns.
dds_entity_t check(dds_entity_t entity, const char* doing) {
    if (entity < 0) fail(std::string(doing) + ": " + dds_strretcode(entity));
    return entity;
}

// A null pointer becomes an empty JSON string.
std::string json(const char* text) {
    std::string out = "\"";
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        // The backslash goes in ahead of the character it escapes, so a"b comes out as "a\"b".
        if (*c == '"' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "\"";
}

// rclcpp's parameter QoS (the node's own helper), with `user_data`.
tarsio::ros2::QosPointer qos_with(const std::string& user_data) {
    tarsio::ros2::QosPointer qos = tarsio::ros2::service_qos(1000);
    // Skipped for an empty text, as event_reader passes it: that reader is no service client and
    // carries no client id.
    if (!user_data.empty()) dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
    return qos;
}

// Waits until `matched` says the entity has a peer.
template <typename Status, typename Get>
void await_match(dds_entity_t entity, Get get, const char* what) {
    // Looks every 10 ms until the deadline, which is fixed once at the start. An error from get is
    // not reported by itself; it counts as no match yet and ends in the failure below if it lasts.
    for (dds_time_t end = dds_time() + MATCH_WAIT; dds_time() < end; dds_sleepfor(DDS_MSECS(10))) {
        Status status{};
        // current_count is the number of peers matched now, so one that has already gone does not
        // count, as it would in total_count.
        if (get(entity, &status) == DDS_RETCODE_OK && status.current_count > 0) return;
    }
    fail(std::string("no ") + what + " matched");
}

// One request to service `name` of the node and its reply.
template <typename Request, typename Reply>
class Call {
public:
    // Returns once both directions have a peer. A request written before the node's reader is
    // matched may never arrive, and a reply sent before our reader is matched may be lost.
    Call(dds_entity_t participant, const std::string& name, const dds_topic_descriptor_t& request,
         const dds_topic_descriptor_t& reply) {
        // The same id on each run. What tells replies apart in send is the writer's instance
        // handle, not this text.
        const std::string client_id = "clientid=01.2.3.4.5.6.7.8.9.a.b.c.0.0.0.1;";
        // For the name /front/imu/get_parameters the topic is rq/front/imu/get_parametersRequest;
        // the slash comes with the name.
        const dds_entity_t rq = check(dds_create_topic(participant, &request, ("rq" + name + "Request").c_str(), nullptr,
                                                       nullptr), "creating the request topic");
        const dds_entity_t rr = check(dds_create_topic(participant, &reply, ("rr" + name + "Reply").c_str(), nullptr,
                                                       nullptr), "creating the reply topic");
        // Reader and writer share one QoS, so both carry the same client id in their user data.
        const tarsio::ros2::QosPointer qos = qos_with(client_id);
        reader_ = check(dds_create_reader(participant, rr, qos.get(), nullptr), "creating the reply reader");
        writer_ = check(dds_create_writer(participant, rq, qos.get(), nullptr), "creating the request writer");
        await_match<dds_publication_matched_status_t>(writer_, dds_get_publication_matched_status, "request reader");
        await_match<dds_subscription_matched_status_t>(reader_, dds_get_subscription_matched_status, "reply writer");
    }

    // The reply to `request`, or a failure after REPLY_WAIT. What it points to is a loan kept to the process's end.
    Reply send(Request& request) {
        // Fills in the header of the caller's request, which is why the request is taken by
        // non-const reference. The handle identifies this writer, and the node is expected to copy
        // it into its reply.
        dds_instance_handle_t self = 0;
        check(dds_get_instance_handle(writer_, &self), "reading the writer's handle");
        request.client_id = self;
        // A constant is enough because each Call in this program sends a single request.
        request.sequence_number = 1;
        check(dds_write(writer_, &request), "writing the request");
        const dds_entity_t waitset = check(dds_create_waitset(dds_get_participant(reader_)), "creating a waitset");
        // The condition accepts samples in any state, so the waitset wakes for whatever the reader
        // holds; the loop below does the sorting.
        check(dds_waitset_attach(waitset, check(dds_create_readcondition(reader_, DDS_ANY_STATE), "a read condition"), 0),
              "waiting on replies");
        // There is no step expression because the wait itself blocks until data or the deadline.
        for (dds_time_t end = dds_time() + REPLY_WAIT; dds_time() < end;) {
            // Which condition fired is not asked for, as there is just one. After a timeout the
            // take finds nothing, the loop ends and the failure below is reached.
            check(dds_waitset_wait_until(waitset, nullptr, 0, end), "waiting for the reply");
            // A null pointer asks dds_take to lend its own memory instead of filling a buffer of
            // ours.
            void* sample = nullptr;
            dds_sample_info_t info{};
            // Takes one sample at a time until none is left, since replies to other clients arrive
            // on the same topic.
            while (dds_take(reader_, &sample, &info, 1, 1) == 1) {
                const auto* reply = static_cast<const Reply*>(sample);
                // valid_data is tested first because a sample may report a mere change of state,
                // with no reply in it. The returned copy is shallow: its strings and sequences
                // still point into the loan, so this path must not give the loan back.
                if (info.valid_data && reply->client_id == self && reply->sequence_number == 1) return *reply;
                // A reply for someone else is given back, so that the next take can borrow again.
                dds_return_loan(reader_, &sample, 1);
            }
        }
        fail("no reply within 10 s");
    }

private:
    dds_entity_t reader_ = 0, writer_ = 0;
};

// One request to the service `service` and its reply.
template <typename Request, typename Reply>
Reply ask(dds_entity_t participant, const std::string& service, const dds_topic_descriptor_t& request_type,
          const dds_topic_descriptor_t& reply_type, Request request) {
    // The request comes by value, so send stamps a copy. Call has no destructor that deletes its
    // DDS entities; they last as long as the process.
    return Call<Request, Reply>(participant, service, request_type, reply_type).send(request);
}

// "[a, b, ...]", each item of an idlc sequence as `item_json` gives it.
template <typename Sequence, typename ItemJson>
std::string json_list(const Sequence& items, ItemJson item_json) {
    std::string out = "[";
    // The separator goes before each item except the first, so an empty sequence gives [].
    // item_json has to return a std::string, or there would be nothing to append the separator to.
    for (uint32_t i = 0; i < items._length; ++i) out += (i ? ", " : "") + item_json(items._buffer[i]);
    return out + "]";
}

// A deque, because adding at its end leaves the existing strings where they are. In a vector,
// growth would move short strings and break the pointers already handed out.
std::deque<std::string> kept;  // what requests point to

// The generated structs want char*, hence the cast; the characters must not be written through it.
char* text(const std::string& value) { return const_cast<char*>(kept.emplace_back(value).c_str()); }

// Borrows the pointers from argv, which outlive the request. The extra slot keeps the array from
// being empty when no names are given, and the final false says that the sequence does not own its
// buffer.
dds_sequence_string names(int count, char** argv) {
    auto* buffer = new char*[static_cast<std::size_t>(count) + 1];
    for (int i = 0; i < count; ++i) buffer[i] = argv[i];
    return {static_cast<uint32_t>(count), static_cast<uint32_t>(count), buffer, false};
}

// The type number decides which member is read; the others carry no meaning. The numbers are those
// of ROS's ParameterType, where 8 is an array of doubles.
std::string value_json(const rcl_interfaces_msg_dds__ParameterValue_& v) {
    std::string out = "{\"type\": " + std::to_string(v.type) + ", \"value\": ";
    // Seventeen digits bring a double back exactly, so 0.1 prints as 0.10000000000000001. The
    // longest such number takes 24 characters, which leaves room for the separator added in the
    // array case.
    char number[40];
    switch (v.type) {
        case 1: out += v.bool_value ? "true" : "false"; break;
        case 2: out += std::to_string(v.integer_value); break;
        case 3: std::snprintf(number, sizeof number, "%.17g", v.double_value); out += number; break;
        case 4: out += json(v.string_value); break;
        case 8:
            out += "[";
            for (uint32_t i = 0; i < v.double_array_value._length; ++i) {
                std::snprintf(number, sizeof number, "%s%.17g", i ? ", " : "", v.double_array_value._buffer[i]);
                out += number;
            }
            out += "]";
            break;
        // Covers an unset parameter (type 0) and the array types not printed here; the type number
        // still shows which it was.
        default: out += "null";
    }
    return out + "}";
}

// The counterpart of value_json for requests: sets the type number and the one member that goes
// with it, and leaves the rest zeroed.
rcl_interfaces_msg_dds__ParameterValue_ value_of(const std::string& type, const std::string& value) {
    rcl_interfaces_msg_dds__ParameterValue_ v{};
    // Gives the string member a real pointer for the types that do not use it.
    v.string_value = text("");
    if (type == "bool") { v.type = 1; v.bool_value = value == "true"; }
    else if (type == "integer") { v.type = 2; v.integer_value = std::strtoll(value.c_str(), nullptr, 10); }
    else if (type == "double") { v.type = 3; v.double_value = std::strtod(value.c_str(), nullptr); }
    else if (type == "string") { v.type = 4; v.string_value = text(value); }
    else if (type == "doubles") {
        v.type = 8;
        // Allocated on the heap and never deleted, because the request points into it after this
        // function returns.
        std::vector<double>* values = new std::vector<double>;
        for (const char* c = value.c_str(); *c != '\0';) {
            char* end = nullptr;
            values->push_back(std::strtod(c, &end));
            // For 1.5,2 strtod stops at the comma, the next turn starts at the 2, and the end of
            // the text finishes the loop with two values.
            c = *end == ',' ? end + 1 : end;
        }
        // The pointer is taken after the loop, since push_back may move the elements as the vector
        // grows.
        v.double_array_value = {static_cast<uint32_t>(values->size()), static_cast<uint32_t>(values->size()),
                                values->data(), false};
    } else {
        fail("not a parameter type: " + type);
    }
    return v;
}

dds_sequence_rcl_interfaces_msg_dds__Parameter_ parameters(int count, char** argv) {
    // Checked first, because the loop below reads three words for each parameter.
    if (count % 3 != 0) fail("set takes NAME TYPE VALUE triples");
    auto* buffer = new rcl_interfaces_msg_dds__Parameter_[static_cast<std::size_t>(count / 3) + 1];
    // Parameter 1 takes words 3, 4 and 5. The name stays a pointer into argv, while value_of
    // copies string values into kept.
    for (int i = 0; i < count / 3; ++i) buffer[i] = {argv[3 * i], value_of(argv[3 * i + 1], argv[3 * i + 2])};
    return {static_cast<uint32_t>(count / 3), static_cast<uint32_t>(count / 3), buffer, false};
}

// Shared by set, which has one result per parameter, and set_atomically, which has one for the
// whole group.
std::string result_json(const rcl_interfaces_msg_dds__SetParametersResult_& r) {
    return std::string("{\"successful\": ") + (r.successful ? "true" : "false") + ", \"reason\": " + json(r.reason) + "}";
}

std::string descriptor_json(const rcl_interfaces_msg_dds__ParameterDescriptor_& d) {
    // Stays null unless the descriptor has exactly one range. A range prints as from, to and step,
    // with the floating-point one looked at first.
    char range[120] = "null";
    if (d.floating_point_range._length == 1) {
        const auto& r = d.floating_point_range._buffer[0];
        std::snprintf(range, sizeof range, "[%.17g, %.17g, %.17g]", r.from_value, r.to_value, r.step);
    } else if (d.integer_range._length == 1) {
        const auto& r = d.integer_range._buffer[0];
        // The integer step is unsigned, unlike its limits, and so needs a different format.
        std::snprintf(range, sizeof range, "[%" PRId64 ", %" PRId64 ", %" PRIu64 "]", r.from_value, r.to_value, r.step);
    }
    return "{\"name\": " + json(d.name) + ", \"type\": " + std::to_string(d.type) + ", \"description\": " +
           json(d.description) + ", \"additional_constraints\": " + json(d.additional_constraints) +
           ", \"read_only\": " + (d.read_only ? "true" : "false") + ", \"range\": " + range + "}";
}

std::string field_json(const type_description_interfaces_msg_dds__Field_& f) {
    // The type id is a small integer that to_string prints as digits; appended directly to the
    // text, it could turn into a character.
    return "{\"name\": " + json(f.name) + ", \"type\": {\"type_id\": " + std::to_string(f.type.type_id) +
           ", \"capacity\": " + std::to_string(f.type.capacity) + ", \"string_capacity\": " +
           std::to_string(f.type.string_capacity) + ", \"nested_type_name\": " + json(f.type.nested_type_name) +
           "}, \"default_value\": " + json(f.default_value) + "}";
}

// Used for the described type itself and for each type it refers to.
std::string individual_json(const type_description_interfaces_msg_dds__IndividualTypeDescription_& d) {
    return "{\"type_name\": " + json(d.type_name) + ", \"fields\": " + json_list(d.fields, field_json) + "}";
}

// A reader of /parameter_events, made before the set so that it sees its event.
dds_entity_t event_reader(dds_entity_t participant) {
    const dds_entity_t topic = check(dds_create_topic(participant, &rcl_interfaces_msg_dds__ParameterEvent__desc,
                                                      "rt/parameter_events", nullptr, nullptr), "the events' topic");
    // The temporary QoS lives until the end of this statement, long enough for the reader to be
    // created with it.
    const dds_entity_t reader = check(dds_create_reader(participant, topic, qos_with("").get(), nullptr),
                                      "the events' reader");
    // Without this wait the set could happen before a writer is matched, and its event could be
    // missed.
    await_match<dds_subscription_matched_status_t>(reader, dds_get_subscription_matched_status, "events' writer");
    return reader;
}

// Returns the first event from this node that lists changed parameters. The text null has no
// quotes, so it lands in the output as JSON's null and not as a string.
std::string event_json(dds_entity_t reader, const std::string& node) {
    for (dds_time_t end = dds_time() + DDS_SECS(2); dds_time() < end; dds_sleepfor(DDS_MSECS(10))) {
        void* sample = nullptr;
        dds_sample_info_t info{};
        while (dds_take(reader, &sample, &info, 1, 1) == 1) {
            const auto* event = static_cast<const rcl_interfaces_msg_dds__ParameterEvent_*>(sample);
            // The topic is shared by all nodes, so the name must be compared. node is a
            // std::string, which makes this a comparison of texts.
            if (!info.valid_data || node != event->node || event->changed_parameters._length == 0) continue;
            std::string out = "{\"node\": " + json(event->node) + ", \"changed\": {";
            for (uint32_t i = 0; i < event->changed_parameters._length; ++i) {
                const auto& p = event->changed_parameters._buffer[i];
                out += (i ? ", " : "") + json(p.name) + ": " + value_json(p.value);
            }
            return out + "}}";
        }
    }
    return "null";
}

}  // namespace

int main(int argc, char** argv) {
    // Four counts the program's own name, the domain, the node and the command.
    if (argc < 4) fail("usage: service_client DOMAIN NODE COMMAND [ARGUMENTS]");
    // Never Cyclone's defaults (multicast on the first interface): the loopback configuration or nothing.
    if (std::getenv("CYCLONEDDS_URI") == nullptr) fail("CYCLONEDDS_URI names no configuration");
    // Comes after the check of the environment, because Cyclone takes its configuration when the
    // participant's domain is created.
    const dds_entity_t participant = check(dds_create_participant(static_cast<dds_domainid_t>(std::atoi(argv[1])),
                                                                  nullptr, nullptr), "starting DDS");
    const std::string node = argv[2], command = argv[3];
    // The words after the command; zero is possible, and get then sends an empty list of names.
    const int count = argc - 4;
    char** rest = argv + 4;
    std::string out;
    const std::string service = node + "/";
    if (command == "list") {
        // The empty request means no prefixes and depth 0, which ROS defines as unlimited, so
        // nested names are listed too.
        const auto reply = ask<rcl_interfaces_srv_dds__ListParameters_Request_, rcl_interfaces_srv_dds__ListParameters_Response_>(
            participant, service + "list_parameters", rcl_interfaces_srv_dds__ListParameters_Request__desc,
            rcl_interfaces_srv_dds__ListParameters_Response__desc, {});
        out = "{\"names\": " + json_list(reply.result.names, json) + "}";
    } else if (command == "get") {
        rcl_interfaces_srv_dds__GetParameters_Request_ request{};
        request.names = names(count, rest);
        const auto reply = ask<decltype(request), rcl_interfaces_srv_dds__GetParameters_Response_>(
            participant, service + "get_parameters", rcl_interfaces_srv_dds__GetParameters_Request__desc,
            rcl_interfaces_srv_dds__GetParameters_Response__desc, request);
        out = "{\"values\": " + json_list(reply.values, value_json) + "}";
    } else if (command == "describe") {
        rcl_interfaces_srv_dds__DescribeParameters_Request_ request{};
        request.names = names(count, rest);
        const auto reply = ask<decltype(request), rcl_interfaces_srv_dds__DescribeParameters_Response_>(
            participant, service + "describe_parameters", rcl_interfaces_srv_dds__DescribeParameters_Request__desc,
            rcl_interfaces_srv_dds__DescribeParameters_Response__desc, request);
        out = "{\"descriptors\": " + json_list(reply.descriptors, descriptor_json) + "}";
    } else if (command == "types") {
        rcl_interfaces_srv_dds__GetParameterTypes_Request_ request{};
        request.names = names(count, rest);
        const auto reply = ask<decltype(request), rcl_interfaces_srv_dds__GetParameterTypes_Response_>(
            participant, service + "get_parameter_types", rcl_interfaces_srv_dds__GetParameterTypes_Request__desc,
            rcl_interfaces_srv_dds__GetParameterTypes_Response__desc, request);
        // The lambda is needed because to_string is overloaded and cannot be passed by name.
        out = "{\"types\": " + json_list(reply.types, [](std::uint8_t type) { return std::to_string(type); }) + "}";
    } else if (command == "set") {
        // Made before the request is sent: an event published while no reader is matched could not
        // be reported afterwards.
        const dds_entity_t events = event_reader(participant);
        rcl_interfaces_srv_dds__SetParameters_Request_ request{};
        request.parameters = parameters(count, rest);
        const auto reply = ask<decltype(request), rcl_interfaces_srv_dds__SetParameters_Response_>(
            participant, service + "set_parameters", rcl_interfaces_srv_dds__SetParameters_Request__desc,
            rcl_interfaces_srv_dds__SetParameters_Response__desc, request);
        // The event is looked for after the reply has arrived, so its two seconds do not include
        // the time the service took.
        out = "{\"results\": " + json_list(reply.results, result_json) + ", \"event\": " + event_json(events, node) + "}";
    } else if (command == "set_atomically") {
        rcl_interfaces_srv_dds__SetParametersAtomically_Request_ request{};
        request.parameters = parameters(count, rest);
        const auto reply = ask<decltype(request), rcl_interfaces_srv_dds__SetParametersAtomically_Response_>(
            participant, service + "set_parameters_atomically",
            rcl_interfaces_srv_dds__SetParametersAtomically_Request__desc,
            rcl_interfaces_srv_dds__SetParametersAtomically_Response__desc, request);
        // One result stands for all the parameters, and no event is waited for here.
        out = "{\"result\": " + result_json(reply.result) + "}";
    } else if (command == "call" && count == 1) {
        // Trigger has no input, so an empty request will do. A call with more or fewer words than
        // one service name ends up as an unknown command.
        const auto reply = ask<std_srvs_srv_dds__Trigger_Request_, std_srvs_srv_dds__Trigger_Response_>(
            participant, service + rest[0], std_srvs_srv_dds__Trigger_Request__desc,
            std_srvs_srv_dds__Trigger_Response__desc, {});
        out = std::string("{\"success\": ") + (reply.success ? "true" : "false") + ", \"message\": " +
              json(reply.message) + "}";
    } else if (command == "describe_type" && count == 1) {
        type_description_interfaces_srv_dds__GetTypeDescription_Request_ request{};
        request.type_name = text("");
        // Points straight at the command line's word, which lasts as long as the process.
        request.type_hash = rest[0];
        // Asks for the sources as well, although just their number is printed.
        request.include_type_sources = true;
        const auto reply = ask<decltype(request), type_description_interfaces_srv_dds__GetTypeDescription_Response_>(
            participant, service + "get_type_description",
            type_description_interfaces_srv_dds__GetTypeDescription_Request__desc,
            type_description_interfaces_srv_dds__GetTypeDescription_Response__desc, request);
        // Refers into reply, whose strings and sequences are in the loan that send kept.
        const auto& described = reply.type_description;
        out = std::string("{\"successful\": ") + (reply.successful ? "true" : "false") + ", \"failure_reason\": " +
              json(reply.failure_reason) + ", \"type_description\": {\"type_description\": " +
              individual_json(described.type_description) + ", \"referenced_type_descriptions\": " +
              json_list(described.referenced_type_descriptions, individual_json) + "}, \"type_sources\": " +
              std::to_string(reply.type_sources._length) + "}";
    } else {
        fail("unknown command: " + command);
    }
    // The output is written in one go at the end, so a failure on the way leaves stdout empty.
    std::printf("%s\n", out.c_str());
    // Needed because _Exit does not promise to flush, and buffered output could be lost when
    // stdout is a pipe.
    std::fflush(stdout);
    // Runs no static destructors or exit handlers, so kept and Cyclone's own state are not torn
    // down while DDS threads may still be running.
    std::_Exit(0);  // what the requests point to is left to the process's end
}
