/*
 * Answers requests for the node's parameters over DDS, through six services that work on one
 * Options value, and reports changes on /parameter_events. A set turns wire values into the text
 * -p would take, tries them on a copy of the options, offers the copy to the apply callback, and
 * stores and announces it only once that agrees. Reads take a copy under the mutex and turn it
 * back into wire values. Replies are C structs of bare pointers into one Storage, which the
 * handlers share and empty before building a reply, so the handlers must run one after another on
 * a single thread.
 */
#include "parameter_services.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "clocks.hpp"
#include "names.hpp"
#include "rcl_interfaces.h"
#include "ros_graph.hpp"
#include "service.hpp"
#include "tarsio/ros2_messages.hpp"

namespace tarsio::ros2 {
namespace {

using Kind = ParameterValue::Kind;
using DdsValue = rcl_interfaces_msg_dds__ParameterValue_;
using DdsParameter = rcl_interfaces_msg_dds__Parameter_;
using DdsResult = rcl_interfaces_msg_dds__SetParametersResult_;

// rcl_interfaces/msg/ParameterType's ids.
enum : std::uint8_t { NOT_SET = 0, BOOL = 1, INTEGER = 2, DOUBLE = 3, STRING = 4, DOUBLE_ARRAY = 8 };
constexpr std::int32_t PARAMETER_DEPTH = 1000;  // rmw's parameter profile, for services and events alike

std::uint8_t type_id(Kind kind) {
    switch (kind) {
        case Kind::Bool: return BOOL;
        case Kind::Integer: return INTEGER;
        case Kind::Double: return DOUBLE;
        case Kind::String: return STRING;
        case Kind::DoubleArray: return DOUBLE_ARRAY;
        case Kind::Other: break;
    }
    return NOT_SET;
}

// A value from the wire, as -p would have given it.
ParameterValue value_of(const DdsValue& value) {
    // Scalars become text because ParameterValue keeps them that way: the integer 40 turns into
    // "40", and dds_of parses it back. A type id not listed here, such as a byte or string array,
    // gives Kind::Other with nothing in it.
    switch (value.type) {
        case BOOL: return {Kind::Bool, value.bool_value ? "true" : "false", {}};
        case INTEGER: return {Kind::Integer, std::to_string(value.integer_value), {}};
        case DOUBLE: return {Kind::Double, number_text(value.double_value), {}};
        case STRING: return {Kind::String, value.string_value != nullptr ? value.string_value : "", {}};
        case DOUBLE_ARRAY: {
            const auto& array = value.double_array_value;
            return {Kind::DoubleArray, "", std::vector<double>(array._buffer, array._buffer + array._length)};
        }
        default: return {Kind::Other, "", {}};
    }
}

// What a reply points into, kept until the next reply of its service.
class Storage {
public:
    // Gives a pointer that stays good until clear(): a deque does not move its elements when it
    // grows at the end, whereas a vector could move short strings, whose characters may lie inside
    // the string object. The cast is there because idlc's fields are char*, though a write only
    // reads them.
    char* text(std::string value) { return const_cast<char*>(texts_.emplace_back(std::move(value)).c_str()); }
    // Each vector sits in its own shared allocation, so growing arrays_ moves the pointers and not
    // the data, and a shared_ptr<void> still knows how to destroy the vector<T> it came from. An
    // empty array is handed out as null.
    template <typename T>
    T* array(std::vector<T> values) {
        auto kept = std::make_shared<std::vector<T>>(std::move(values));
        T* data = kept->empty() ? nullptr : kept->data();
        arrays_.push_back(std::move(kept));
        return data;
    }
    void clear() {
        texts_.clear();
        arrays_.clear();
    }

private:
    std::deque<std::string> texts_;
    std::vector<std::shared_ptr<void>> arrays_;
};

// idlc's sequence of `values`, kept in `storage`.
template <typename Sequence, typename T>
Sequence sequence_of(Storage& storage, std::vector<T> values) {
    // The length is read before the move empties the vector. It fills both the maximum and the
    // length, and the false at the end says that Cyclone does not own the buffer: Storage frees
    // it.
    const auto length = static_cast<std::uint32_t>(values.size());
    return Sequence{length, length, storage.array(std::move(values)), false};
}

// The reverse of value_of. Fields other than the one the type id picks stay zero, apart from
// string_value, which points to an empty string when the value is not a string.
DdsValue dds_of(Storage& storage, const ParameterValue& value) {
    DdsValue out{};
    out.type = type_id(value.kind);
    out.string_value = storage.text(value.kind == Kind::String ? value.text : "");
    switch (value.kind) {
        case Kind::Bool: out.bool_value = value.text == "true"; break;
        case Kind::Integer: out.integer_value = std::strtoll(value.text.c_str(), nullptr, 10); break;
        case Kind::Double: out.double_value = std::strtod(value.text.c_str(), nullptr); break;
        case Kind::DoubleArray:
            out.double_array_value = sequence_of<dds_sequence_double>(storage, value.doubles);
            break;
        case Kind::String: case Kind::Other: break;
    }
    return out;
}

std::vector<std::string> names_in(const dds_sequence_string& names) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < names._length; ++i) out.emplace_back(names._buffer[i] != nullptr ? names._buffer[i] : "");
    return out;
}

}  // namespace

// The service handlers capture `this`, so an Impl must stay at one address; a unique_ptr holds it.
// Members are destroyed in reverse order, so the services go before the storage, options and
// callback that their handlers use.
struct ParameterServices::Impl {
    using ListService = Service<rcl_interfaces_srv_dds__ListParameters_Request_, rcl_interfaces_srv_dds__ListParameters_Response_>;
    using GetService = Service<rcl_interfaces_srv_dds__GetParameters_Request_, rcl_interfaces_srv_dds__GetParameters_Response_>;
    using SetService = Service<rcl_interfaces_srv_dds__SetParameters_Request_, rcl_interfaces_srv_dds__SetParameters_Response_>;
    using AtomicService = Service<rcl_interfaces_srv_dds__SetParametersAtomically_Request_,
                                  rcl_interfaces_srv_dds__SetParametersAtomically_Response_>;
    using DescribeService = Service<rcl_interfaces_srv_dds__DescribeParameters_Request_,
                                    rcl_interfaces_srv_dds__DescribeParameters_Response_>;
    using TypesService = Service<rcl_interfaces_srv_dds__GetParameterTypes_Request_,
                                 rcl_interfaces_srv_dds__GetParameterTypes_Response_>;

    Impl(const Entity& participant, const Options& options, Apply apply, std::uint32_t first_id);

    // What a set of `parameters` gives, all or none of them taken.
    DdsResult set(const dds_sequence_rcl_interfaces_msg_dds__Parameter_& parameters);
    void publish_event(const std::vector<std::string>& names, bool as_new);
    rcl_interfaces_msg_dds__ParameterDescriptor_ descriptor(const ParameterInfo& info, OpMode mode);
    // A copy taken under the lock, so a caller sees one whole state. The mutex is not recursive:
    // do not call this while holding it.
    Options now() const {
        std::lock_guard<std::mutex> lock(mutex);
        return options;
    }

    Storage storage;
    mutable std::mutex mutex;  // guards options against current()
    Options options;
    const Apply apply;
    const std::string node;
    Entity events;
    Entity events_followed;  // as an rclcpp node's clock follows /parameter_events
    std::optional<ListService> list;
    std::optional<GetService> get;
    std::optional<SetService> set_each;
    std::optional<AtomicService> set_atomically;
    std::optional<DescribeService> describe;
    std::optional<TypesService> types;
};

// Works on a copy, so a refusal of one parameter, or by apply, leaves the stored options as they
// were. The reason in the result lies in the shared storage, which must not be cleared here, since
// set_each gathers several results before it replies. An empty list still calls apply and, if
// accepted, writes an event without parameters.
DdsResult ParameterServices::Impl::set(const dds_sequence_rcl_interfaces_msg_dds__Parameter_& parameters) {
    Options changed = now();
    std::vector<std::string> names;
    try {
        for (std::uint32_t i = 0; i < parameters._length; ++i) {
            const DdsParameter& p = parameters._buffer[i];
            const std::string name = p.name != nullptr ? p.name : "";
            const ParameterInfo* info = parameter_named(name);
            if (info != nullptr && !info->runtime) {
                return {false, storage.text("parameter '" + name + "' cannot be set because it is read-only")};
            }
            // Each value goes on top of those before it, so order counts within one set: the rate
            // is checked against the mode reached so far, and a rate that only a new mode allows
            // has to follow that mode.
            set_parameter({name, value_of(p.value)}, changed);
            names.push_back(name);
        }
    } catch (const UsageError& refusal) {
        return {false, storage.text(refusal.what())};
    }
    // Apply runs before the options are stored, so they do not describe settings the node turned
    // down. The mutex is free meanwhile: current() is not held up by a slow apply, and apply may
    // itself call it.
    if (const std::string refusal = apply(now(), changed); !refusal.empty()) return {false, storage.text(refusal)};
    {
        // The lock ends with this block because publish_event takes the same mutex through now(),
        // and has to find the new options there.
        std::lock_guard<std::mutex> lock(mutex);
        options = changed;
    }
    publish_event(names, false);
    return {true, storage.text("")};
}

// Builds the event in a Storage of its own, because set calls this while a reply is being put
// together in the shared one. That Storage can end with the function: dds_write is done with the
// sample's memory by the time it returns.
void ParameterServices::Impl::publish_event(const std::vector<std::string>& names, bool as_new) {
    Storage kept;
    std::vector<DdsParameter> parameters;
    const Options values = now();
    for (const std::string& name : names) {
        parameters.push_back({kept.text(name), dds_of(kept, parameter_value(values, name))});
    }
    rcl_interfaces_msg_dds__ParameterEvent_ event{};
    const ros::Time stamp = ros::stampOf(now_ns(CLOCK_REALTIME));
    event.stamp = {stamp.sec, stamp.nanosec};
    event.node = kept.text(node);
    auto sequence = sequence_of<dds_sequence_rcl_interfaces_msg_dds__Parameter_>(kept, std::move(parameters));
    (as_new ? event.new_parameters : event.changed_parameters) = sequence;
    // A failed write is only printed; the set that led here still reports success, as the new
    // options are already in effect.
    if (const dds_return_t result = dds_write(events.get(), &event); result < 0) {
        std::fprintf(stderr, "tarsio-ros2: DDS: writing /parameter_events: %s\n", dds_strretcode(result));
    }
}

ParameterServices::Impl::Impl(const Entity& participant, const Options& options_, Apply apply_, std::uint32_t first_id)
    : options(options_), apply(std::move(apply_)), node(node_full_name(options_)) {
    const std::string events_topic = "rt" + resolved_name(options, "/parameter_events");
    const dds_entity_t topic = checked(dds_create_topic(participant.get(), &rcl_interfaces_msg_dds__ParameterEvent__desc,
                                                        events_topic.c_str(), nullptr, nullptr),
                                       "creating topic " + events_topic);
    const QosPointer events_qos =
        with_type_hash(service_qos(PARAMETER_DEPTH).get(), "rcl_interfaces/msg/ParameterEvent", options.distro);
    events = Entity(checked(dds_create_writer(participant.get(), topic, events_qos.get(), nullptr),
                            "creating a writer of " + events_topic));
    events_followed = Entity(checked(dds_create_reader(participant.get(), topic, events_qos.get(), nullptr),
                                     "creating a reader of " + events_topic));
    // Each service takes the next number: from a first_id of 10, list gets 10 and types gets 15.
    // The caller has to keep six ids free.
    std::uint32_t id = first_id;
    const auto type = [](const dds_topic_descriptor_t& request, const dds_topic_descriptor_t& reply, const char* name) {
        return ServiceType{request, reply, name, PARAMETER_DEPTH};
    };
    list.emplace(participant, options, "~/list_parameters",
                 type(rcl_interfaces_srv_dds__ListParameters_Request__desc, rcl_interfaces_srv_dds__ListParameters_Response__desc,
                      "rcl_interfaces/srv/ListParameters"),
                 id++, [this](const auto& request, auto& reply) {
                     storage.clear();
                     const std::vector<std::string> prefixes = names_in(request.prefixes);
                     std::vector<char*> names;
                     for (const ParameterInfo& p : node_parameters()) {
                         bool wanted = prefixes.empty();
                         // A prefix counts only when it is the whole name: "rate" matches rate,
                         // "rat" does not.
                         for (const std::string& prefix : prefixes) wanted = wanted || prefix == p.name;
                         if (wanted) names.push_back(storage.text(p.name));
                     }
                     reply.result.names = sequence_of<dds_sequence_string>(storage, std::move(names));
                 });
    get.emplace(participant, options, "~/get_parameters",
                type(rcl_interfaces_srv_dds__GetParameters_Request__desc, rcl_interfaces_srv_dds__GetParameters_Response__desc,
                     "rcl_interfaces/srv/GetParameters"),
                id++, [this](const auto& request, auto& reply) {
                    storage.clear();
                    const Options values_of = now();
                    std::vector<DdsValue> values;
                    for (const std::string& name : names_in(request.names)) {
                        if (parameter_named(name) == nullptr) return;  // as rclcpp: no values when one is unknown
                        values.push_back(dds_of(storage, parameter_value(values_of, name)));
                    }
                    reply.values = sequence_of<dds_sequence_rcl_interfaces_msg_dds__ParameterValue_>(storage, std::move(values));
                });
    set_each.emplace(participant, options, "~/set_parameters",
                     type(rcl_interfaces_srv_dds__SetParameters_Request__desc, rcl_interfaces_srv_dds__SetParameters_Response__desc,
                          "rcl_interfaces/srv/SetParameters"),
                     id++, [this](const auto& request, auto& reply) {
                         storage.clear();
                         std::vector<DdsResult> results;
                         for (std::uint32_t i = 0; i < request.parameters._length; ++i) {
                             // Each parameter goes through set alone, as a sequence of one that
                             // borrows the request's element. Of three with the second refused,
                             // the results read true, false, true, in the request's order, and two
                             // events go out.
                             results.push_back(set({1, 1, &request.parameters._buffer[i], false}));
                         }
                         reply.results = sequence_of<dds_sequence_rcl_interfaces_msg_dds__SetParametersResult_>(
                             storage, std::move(results));
                     });
    set_atomically.emplace(participant, options, "~/set_parameters_atomically",
                           type(rcl_interfaces_srv_dds__SetParametersAtomically_Request__desc,
                                rcl_interfaces_srv_dds__SetParametersAtomically_Response__desc,
                                "rcl_interfaces/srv/SetParametersAtomically"),
                           id++, [this](const auto& request, auto& reply) {
                               storage.clear();
                               // The whole list in a single set: one call of apply and one event,
                               // or a refusal that changes nothing.
                               reply.result = set(request.parameters);
                           });
    describe.emplace(participant, options, "~/describe_parameters",
                     type(rcl_interfaces_srv_dds__DescribeParameters_Request__desc,
                          rcl_interfaces_srv_dds__DescribeParameters_Response__desc, "rcl_interfaces/srv/DescribeParameters"),
                     id++, [this](const auto& request, auto& reply) {
                         storage.clear();
                         const OpMode mode = now().mode;
                         std::vector<rcl_interfaces_msg_dds__ParameterDescriptor_> descriptors;
                         for (const std::string& name : names_in(request.names)) {
                             const ParameterInfo* info = parameter_named(name);
                             if (info == nullptr) return;  // as rclcpp: none when one is unknown
                             descriptors.push_back(descriptor(*info, mode));
                         }
                         reply.descriptors = sequence_of<dds_sequence_rcl_interfaces_msg_dds__ParameterDescriptor_>(
                             storage, std::move(descriptors));
                     });
    types.emplace(participant, options, "~/get_parameter_types",
                  type(rcl_interfaces_srv_dds__GetParameterTypes_Request__desc,
                       rcl_interfaces_srv_dds__GetParameterTypes_Response__desc, "rcl_interfaces/srv/GetParameterTypes"),
                  id++, [this](const auto& request, auto& reply) {
                      storage.clear();
                      std::vector<std::uint8_t> ids;
                      for (const std::string& name : names_in(request.names)) {
                          const ParameterInfo* info = parameter_named(name);
                          // An unknown name gets NOT_SET in its place and the others are still
                          // answered, so the ids line up with the names asked for.
                          ids.push_back(info != nullptr ? type_id(info->kind) : std::uint8_t{NOT_SET});
                      }
                      reply.types = sequence_of<dds_sequence_uint8>(storage, std::move(ids));
                  });
}

// Starts from a zeroed struct, so a parameter without a branch below has empty ranges and an empty
// constraint text. Its strings go to the shared storage, so it belongs inside a handler, after the
// clear.
rcl_interfaces_msg_dds__ParameterDescriptor_ ParameterServices::Impl::descriptor(const ParameterInfo& info, OpMode mode) {
    rcl_interfaces_msg_dds__ParameterDescriptor_ out{};
    const std::string name = info.name;
    out.name = storage.text(name);
    out.type = type_id(info.kind);
    out.description = storage.text(parameter_description(name));
    out.read_only = !info.runtime;
    out.dynamic_typing = false;
    std::string constraints;
    if (name == "rate") {  // more than none, at most what the mode gives
        constraints = "more than 0";
        // A range includes its ends, so only the text above rules out 0 itself. The last number is
        // the step; 0.0 sets none.
        out.floating_point_range = sequence_of<dds_sequence_rcl_interfaces_msg_dds__FloatingPointRange_>(
            storage, std::vector<rcl_interfaces_msg_dds__FloatingPointRange_>{{0.0, outputRateHz(mode), 0.0}});
    } else if (name == "address") {
        out.integer_range = sequence_of<dds_sequence_rcl_interfaces_msg_dds__IntegerRange_>(
            storage, std::vector<rcl_interfaces_msg_dds__IntegerRange_>{{0, 0x7F, 1}});
    } else if (name == "placement") {
        constraints = "P0 to P7";
    } else if (name == "mode") {
        constraints = "an operating mode other than Config";
    }
    out.additional_constraints = storage.text(constraints);
    return out;
}

ParameterServices::ParameterServices(const Entity& participant, const Options& options, Apply apply,
                                     std::uint32_t first_id)
    : impl_(std::make_unique<Impl>(participant, options, std::move(apply), first_id)) {}

ParameterServices::~ParameterServices() = default;

void ParameterServices::serve() {
    // An rclcpp node follows the events for its own use_sim_time, which is
    // read-only here: they are taken and let go.
    void* events[16] = {};
    dds_sample_info_t infos[16];
    // The null first pointer asks Cyclone to lend its own samples, at most 16 a round, and each
    // loan is returned before the next take. With 40 events waiting the rounds give 16, 16, 8 and
    // then 0, which ends the loop, as a negative error code would.
    for (dds_return_t taken; (taken = dds_take(impl_->events_followed.get(), events, infos, 16, 16)) > 0;) {
        static_cast<void>(dds_return_loan(impl_->events_followed.get(), events, taken));
    }
    // Requests are answered service by service, not by arrival: a get already waiting beside a set
    // is answered first, with the values from before the set.
    impl_->list->serve();
    impl_->get->serve();
    impl_->set_each->serve();
    impl_->set_atomically->serve();
    impl_->describe->serve();
    impl_->types->serve();
}

std::vector<const Entity*> ParameterServices::readers() const {
    return {&impl_->events_followed,
            &impl_->list->endpoints().request_reader(), &impl_->get->endpoints().request_reader(),
            &impl_->set_each->endpoints().request_reader(), &impl_->set_atomically->endpoints().request_reader(),
            &impl_->describe->endpoints().request_reader(), &impl_->types->endpoints().request_reader()};
}

std::vector<const Entity*> ParameterServices::writers() const {
    return {&impl_->events,
            &impl_->list->endpoints().reply_writer(), &impl_->get->endpoints().reply_writer(),
            &impl_->set_each->endpoints().reply_writer(), &impl_->set_atomically->endpoints().reply_writer(),
            &impl_->describe->endpoints().reply_writer(), &impl_->types->endpoints().reply_writer()};
}

// Each parameter goes out with its current value, so defaults are reported too, not only what was
// set.
void ParameterServices::announce() {
    std::vector<std::string> names;
    for (const ParameterInfo& p : node_parameters()) names.emplace_back(p.name);
    impl_->publish_event(names, true);
}

Options ParameterServices::current() const { return impl_->now(); }

}  // namespace tarsio::ros2
