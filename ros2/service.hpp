// A ROS 2 service on Cyclone DDS, as rmw_cyclonedds maps one: the server
// reads "rq" + name + "Request" and writes "rr" + name + "Reply". Every
// request and reply begins with a header, the client's id and the
// request's sequence number, which the reply echoes; the types compiled
// from ros2/idl carry it as their first two fields.
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "options.hpp"
#include "publisher.hpp"

namespace tarsio::ros2 {

// What names a service's types: the DDS types of its request and reply and
// the ROS name ("std_srvs/srv/Trigger") whose hashes their endpoints carry.
struct ServiceType {
    const dds_topic_descriptor_t& request;
    const dds_topic_descriptor_t& reply;
    const char* ros_type;
    std::int32_t depth = 10;  // its endpoints' history: rclcpp's 10, or 1000 for the parameter services
};

// The untyped half of a server: its reader of requests and writer of
// replies, which share a "serviceid" in their user data as a client
// expects, and the wait for a client's reply reader.
class ServiceEndpoints {
public:
    // `name` is the service's ROS name, relative to the node or absolute;
    // `number` makes its id unique within the participant.
    ServiceEndpoints(const Entity& participant, const Options& options, const std::string& name,
                     const ServiceType& type, std::uint32_t number);

    dds_entity_t requests() const { return requests_.get(); }
    const Entity& request_reader() const { return requests_; }
    const Entity& reply_writer() const { return replies_; }
    // Writes `reply` to the client that wrote a request with publication
    // handle `client`, once that client's reply reader is matched, waiting
    // at most 100 ms for it as rmw_cyclonedds does; dropped otherwise.
    void reply(dds_instance_handle_t client, const void* reply) const;

private:
    bool client_reader_matched(dds_instance_handle_t client, bool& gone) const;
    std::string name_;
    Entity requests_;
    Entity replies_;
};

// A server of requests `Request` and replies `Reply` (idlc's C types, both
// beginning with client_id and sequence_number). Its handler fills a reply;
// what the reply points to stays the handler's until its next call.
template <typename Request, typename Reply>
class Service {
public:
    using Handler = std::function<void(const Request&, Reply&)>;

    Service(const Entity& participant, const Options& options, const std::string& name, const ServiceType& type,
            std::uint32_t number, Handler handler)
        : endpoints_(participant, options, name, type, number), handler_(std::move(handler)) {}

    const ServiceEndpoints& endpoints() const { return endpoints_; }

    // Answers every request waiting, one at a time.
    void serve() {
        for (;;) {
            void* sample = nullptr;
            dds_sample_info_t info{};
            if (dds_take(endpoints_.requests(), &sample, &info, 1, 1) != 1) return;
            if (info.valid_data) {
                const Request& request = *static_cast<const Request*>(sample);
                Reply reply{};
                handler_(request, reply);
                reply.client_id = request.client_id;
                reply.sequence_number = request.sequence_number;
                endpoints_.reply(info.publication_handle, &reply);
            }
            static_cast<void>(dds_return_loan(endpoints_.requests(), &sample, 1));
        }
    }

private:
    ServiceEndpoints endpoints_;
    Handler handler_;
};

// The QoS rclcpp gives services: reliable, volatile, keep last `depth`, XCDR1.
QosPointer service_qos(std::int32_t depth);

}  // namespace tarsio::ros2
