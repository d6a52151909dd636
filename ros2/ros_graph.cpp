/*
 * Makes a participant's node visible to ROS 2 tools. discovery_writer creates the writer of the
 * discovery topic, and announce_node then reads the GUIDs of live entities and sends them with the
 * node's name as one sample. Both have to be given the same distro, because it picks the topic's
 * type in one and the struct handed to dds_write in the other. with_type_hash serves any writer or
 * reader that must carry its type's hash in its user data.
 */
#include "ros_graph.hpp"

#include <cstring>
#include <string>

#include "rmw_dds_common.h"
#include "type_hashes.hpp"

namespace tarsio::ros2 {
namespace {

// Used as it stands, without the "rt/" prefix of ordinary ROS topics.
constexpr const char* DISCOVERY_TOPIC = "ros_discovery_info";
constexpr const char* DISCOVERY_TYPE = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// An unknown type throws instead of going out without a hash; its name must match an entry of
// TYPE_HASHES exactly.
const char* type_hash(const char* ros_type) {
    for (const TypeHash& known : TYPE_HASHES) {
        if (std::strcmp(known.type_name, ros_type) == 0) return known.hash;
    }
    throw DdsError(std::string("no type hash for ") + ros_type);  // the build lists every type written
}

dds_guid_t guid_of(const Entity& entity) {
    dds_guid_t guid{};
    const dds_return_t result = dds_get_guid(entity.get(), &guid);
    if (result != DDS_RETCODE_OK) throw DdsError(std::string("reading a GUID: ") + dds_strretcode(result));
    return guid;
}

// A GID of either layout: the GUID, then zeros (Humble's 8 more bytes).
template <typename Gid>
Gid gid_of(const dds_guid_t& guid) {
    static_assert(sizeof(Gid::data) >= sizeof guid.v, "a GID holds a GUID");
    Gid gid{};
    std::memcpy(gid.data, guid.v, sizeof guid.v);
    return gid;
}

// Info, Node and Gid must come from the same layout as the writer's topic, since dds_write takes
// an untyped pointer and cannot check it.
template <typename Info, typename Node, typename Gid>
void write_node(dds_entity_t writer, const dds_guid_t& participant, const std::string& node_namespace,
                const std::string& node_name, const std::vector<dds_guid_t>& readers,
                const std::vector<dds_guid_t>& writers) {
    std::vector<Gid> reader_gids, writer_gids;
    for (const dds_guid_t& guid : readers) reader_gids.push_back(gid_of<Gid>(guid));
    for (const dds_guid_t& guid : writers) writer_gids.push_back(gid_of<Gid>(guid));
    Node node{};
    // `node` starts zeroed and the last byte is never written, so the text stays terminated; a
    // longer name is cut.
    std::strncpy(node.node_namespace, node_namespace.c_str(), sizeof node.node_namespace - 1);
    std::strncpy(node.node_name, node_name.c_str(), sizeof node.node_name - 1);
    // The sequences borrow the vectors' memory, and `false` tells DDS not to free it. The vectors
    // and `node` live until dds_write has returned, which is as long as they are needed.
    node.reader_gid_seq = {static_cast<uint32_t>(reader_gids.size()), static_cast<uint32_t>(reader_gids.size()),
                           reader_gids.data(), false};
    node.writer_gid_seq = {static_cast<uint32_t>(writer_gids.size()), static_cast<uint32_t>(writer_gids.size()),
                           writer_gids.data(), false};
    Info info{};
    info.gid = gid_of<Gid>(participant);
    // Each sample carries the complete lists. With a history of one it replaces the previous
    // sample, so endpoints left out are no longer named.
    info.node_entities_info_seq = {1, 1, &node, false};
    const dds_return_t result = dds_write(writer, &info);
    if (result != DDS_RETCODE_OK) throw DdsError(std::string("writing ros_discovery_info: ") + dds_strretcode(result));
}

QosPointer discovery_qos(RosDistro distro) {
    QosPointer qos = new_qos();
    // A reliable write may block for up to 100 ms when the writer's cache is full, and then fails
    // with a timeout.
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 1);
    const dds_data_representation_id_t xcdr1[] = {DDS_DATA_REPRESENTATION_XCDR1};
    dds_qset_data_representation(qos.get(), 1, xcdr1);
    return with_type_hash(qos.get(), "rmw_dds_common/msg/ParticipantEntitiesInfo", distro);
}

}  // namespace

const dds_topic_descriptor_t& discovery_type(RosDistro distro) {
    // The generated descriptor is constant, so the name is changed in a copy. The copy is static
    // because callers receive a reference; it is made once, on first use.
    static const dds_topic_descriptor_t humble = [] {
        dds_topic_descriptor_t renamed = rmw_dds_common_humble_msg_dds__ParticipantEntitiesInfo__desc;
        renamed.m_typename = DISCOVERY_TYPE;
        return renamed;
    }();
    return distro == RosDistro::Humble ? humble : rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc;
}

QosPointer with_type_hash(const dds_qos_t* base, const char* ros_type, RosDistro distro) {
    QosPointer qos = new_qos();
    if (dds_copy_qos(qos.get(), base) != DDS_RETCODE_OK) throw DdsError("copying a QoS");
    // Returning before the lookup means that Humble needs no entry in TYPE_HASHES.
    if (distro == RosDistro::Humble) return qos;
    const std::string user_data = std::string("typehash=") + type_hash(ros_type) + ";";
    // Replaces any user data that `base` carried.
    dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
    return qos;
}

Entity discovery_writer(const Entity& participant, RosDistro distro) {
    // The topic's handle is not wrapped in an Entity: the participant owns the topic and deletes
    // it with itself.
    const dds_entity_t topic = checked(dds_create_topic(participant.get(), &discovery_type(distro), DISCOVERY_TOPIC,
                                                        nullptr, nullptr),
                                       std::string("creating topic ") + DISCOVERY_TOPIC);
    return Entity(checked(dds_create_writer(participant.get(), topic, discovery_qos(distro).get(), nullptr),
                          std::string("creating a writer of ") + DISCOVERY_TOPIC));
}

void announce_node(const Entity& writer, const Entity& participant, const Options& options,
                   const std::vector<const Entity*>& readers, const std::vector<const Entity*>& writers) {
    // Reads the GUIDs at the time of the call, so every pointer must be non-null and its entity
    // still exist; one that fails throws before anything is written.
    const auto guids = [](const std::vector<const Entity*>& entities) {
        std::vector<dds_guid_t> out;
        for (const Entity* e : entities) out.push_back(guid_of(*e));
        return out;
    };
    // The options hold the root namespace as an empty string, while the graph expects "/".
    const std::string node_namespace = options.ros_namespace.empty() ? "/" : options.ros_namespace;
    if (options.distro == RosDistro::Humble) {
        write_node<rmw_dds_common_humble_msg_dds__ParticipantEntitiesInfo_,
                   rmw_dds_common_humble_msg_dds__NodeEntitiesInfo_, rmw_dds_common_humble_msg_dds__Gid_>(
            writer.get(), guid_of(participant), node_namespace, options.node_name, guids(readers), guids(writers));
    } else {
        write_node<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_, rmw_dds_common_msg_dds__NodeEntitiesInfo_,
                   rmw_dds_common_msg_dds__Gid_>(writer.get(), guid_of(participant), node_namespace,
                                                 options.node_name, guids(readers), guids(writers));
    }
}

}  // namespace tarsio::ros2
