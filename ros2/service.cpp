/*
 * Provides the two DDS endpoints of a ROS 2 service, a reader of requests and a writer of replies,
 * which carry a common id in their user data. The constructor resolves the name, creates both
 * topics and then the endpoints. reply is given the handle of the client's request writer and uses
 * client_reader_matched to wait until that client's reply reader is matched. The wait matters
 * because the reply writer is volatile: a reader matched after the write would not get the reply.
 */
#include "service.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "names.hpp"
#include "ros_graph.hpp"

namespace tarsio::ros2 {
namespace {

// The longest a reply may hold up its calling thread, looked at about ten times in steps of
// CLIENT_READER_POLL.
constexpr auto CLIENT_READER_WAIT = std::chrono::milliseconds(100);
constexpr auto CLIENT_READER_POLL = std::chrono::milliseconds(10);

using EndpointData = std::unique_ptr<dds_builtintopic_endpoint_t, void (*)(dds_builtintopic_endpoint_t*)>;

void free_endpoint(dds_builtintopic_endpoint_t* endpoint) {
    dds_builtintopic_free_endpoint(endpoint);
}

// The value of `key` in user data "k1=v1;k2=v2;"; empty when it has none.
std::string user_data_value(const dds_qos_t* qos, std::string_view key) {
    void* data = nullptr;
    size_t size = 0;
    // DDS hands out its own allocated copy of the user data, released below once `text` holds the
    // bytes.
    if (qos == nullptr || !dds_qget_userdata(qos, &data, &size) || data == nullptr) return {};
    const std::string text(static_cast<const char*>(data), size);
    dds_free(data);
    for (std::size_t start = 0; start < text.size();) {
        // A last pair without ";" ends at the end of the text: find gives npos, and min brings it
        // back to the size.
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view pair(text.data() + start, end - start);
        // The "=" must follow the key directly, so "client" does not match "clientid=ab". The size
        // test comes first and keeps pair[key.size()] within the pair.
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        start = end + 1;
    }
    return {};
}

// rmw_cyclonedds's id of a client or service: the participant's GUID
// prefix and a big-endian counter, as hex bytes joined by dots (the first
// padded to two digits, the others not).
std::string service_id(const Entity& participant, std::uint32_t number) {
    dds_guid_t guid{};
    if (dds_get_guid(participant.get(), &guid) != DDS_RETCODE_OK) throw DdsError("reading the participant's GUID");
    // Overwrites the last four of the 16 bytes, most significant first: number 258 becomes 0, 0,
    // 1, 2, and the id ends in ".0.0.1.2". Services of one participant therefore need different
    // numbers.
    for (int i = 0; i < 4; ++i) guid.v[12 + i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
    std::string text;
    // Room for two hex digits and the terminator.
    char part[4];
    for (std::size_t i = 0; i < sizeof guid.v; ++i) {
        // "%2x" pads with a space, not a zero: a first byte of 0x0a gives " a".
        std::snprintf(part, sizeof part, i == 0 ? "%2x" : "%x", guid.v[i]);
        text += (i == 0 ? "" : ".") + std::string(part);
    }
    return text;
}

// The endpoint QoS with user data "serviceid=ID;" and, on Iron and later,
// "typehash=RIHS01_...;" of `ros_type`.
QosPointer endpoint_qos(const std::string& id, const std::string& ros_type, std::int32_t depth, RosDistro distro) {
    // with_type_hash copies the QoS, so the temporary from service_qos need only last for this
    // statement.
    QosPointer qos = with_type_hash(service_qos(depth).get(), ros_type.c_str(), distro);
    void* hash = nullptr;
    size_t size = 0;
    std::string user_data = "serviceid=" + id + ";";
    // Setting user data replaces what is there, so the type hash is read back and appended behind
    // the id. On Humble there is none, and the id stands alone.
    if (dds_qget_userdata(qos.get(), &hash, &size) && hash != nullptr) {
        user_data.append(static_cast<const char*>(hash), size);
        dds_free(hash);
    }
    dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
    return qos;
}

}  // namespace

QosPointer service_qos(std::int32_t depth) {
    QosPointer qos = new_qos();
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    // Keeps the newest `depth` samples: on the request reader, older requests not yet taken give
    // way to newer ones.
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos.get(), 1, xcdr1);
    return qos;
}

ServiceEndpoints::ServiceEndpoints(const Entity& participant, const Options& options, const std::string& name,
                                   const ServiceType& type, std::uint32_t number)
    : name_(resolved_name(options, name)) {
    const std::string id = service_id(participant, number);
    // A resolved name "/imu/reset" gives "rq/imu/resetRequest" and "rr/imu/resetReply".
    const std::string request_topic = "rq" + name_ + "Request";
    const std::string reply_topic = "rr" + name_ + "Reply";
    const dds_entity_t request = checked(dds_create_topic(participant.get(), &type.request, request_topic.c_str(),
                                                          nullptr, nullptr), "creating topic " + request_topic);
    const dds_entity_t reply = checked(dds_create_topic(participant.get(), &type.reply, reply_topic.c_str(), nullptr,
                                                        nullptr), "creating topic " + reply_topic);
    const std::string ros_type = type.ros_type;
    // Outside Humble, the names with "_Request" and "_Response" must both be in the type hash
    // table, or the constructor throws. A reader already made is then deleted by its Entity.
    requests_ = Entity(checked(dds_create_reader(participant.get(), request,
                                                 endpoint_qos(id, ros_type + "_Request", type.depth, options.distro).get(), nullptr),
                               "creating a reader of " + request_topic));
    replies_ = Entity(checked(dds_create_writer(participant.get(), reply,
                                                endpoint_qos(id, ros_type + "_Response", type.depth, options.distro).get(), nullptr),
                              "creating a writer of " + reply_topic));
}

// Whether the reply writer has matched the reply reader of the client
// whose request writer is `client`; `gone` once that writer is gone too.
bool ServiceEndpoints::client_reader_matched(dds_instance_handle_t client, bool& gone) const {
    // `client` is the handle by which the request reader knows the client's writer. No data for it
    // means that the two are no longer matched.
    const EndpointData writer(dds_get_matched_publication_data(requests_.get(), client), &free_endpoint);
    gone = writer == nullptr;
    if (gone) return false;
    const std::string client_id = user_data_value(writer->qos, "clientid");
    if (client_id.empty()) return true;  // a client without an id: answered at once
    std::vector<dds_instance_handle_t> readers(16);
    dds_return_t count;
    // DDS returns the number of matches even when the array is too small, so a full or exceeded
    // array is enlarged and asked again: 20 matches in 16 places lead to 40 places. A negative
    // count, an error, ends the loop and leaves nothing to search.
    while ((count = dds_get_matched_subscriptions(replies_.get(), readers.data(), readers.size())) >=
           static_cast<dds_return_t>(readers.size())) {
        readers.resize(static_cast<std::size_t>(count) * 2);
    }
    for (dds_return_t i = 0; i < count; ++i) {
        const EndpointData reader(dds_get_matched_subscription_data(replies_.get(), readers[static_cast<std::size_t>(i)]),
                                  &free_endpoint);
        // A reader can disappear between the listing and this lookup, hence the null check.
        if (reader != nullptr && user_data_value(reader->qos, "clientid") == client_id) return true;
    }
    return false;
}

void ServiceEndpoints::reply(dds_instance_handle_t client, const void* reply) const {
    const auto deadline = std::chrono::steady_clock::now() + CLIENT_READER_WAIT;
    bool gone = false;
    // The match is tested before the deadline, so a client that is already matched is answered
    // without any sleep.
    while (!client_reader_matched(client, gone)) {
        if (gone || std::chrono::steady_clock::now() >= deadline) return;  // nobody to answer, as rmw drops it
        std::this_thread::sleep_for(CLIENT_READER_POLL);
    }
    const dds_return_t result = dds_write(replies_.get(), reply);
    // A failed write is reported on standard error and not thrown, so the caller does not learn of
    // it.
    if (result < 0) {
        std::fprintf(stderr, "tarsio-ros2: DDS: replying on %s: %s\n", name_.c_str(), dds_strretcode(result));
    }
}

}  // namespace tarsio::ros2
