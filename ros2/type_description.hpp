// A ROS 2 type's description as type_description_interfaces holds one: its
// fields, each with its type and default, and the types it uses. The
// generated type_descriptions.hpp describes the node's types this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tarsio::ros2 {

struct DescribedField {
    const char* name;
    std::uint8_t type_id;  // type_description_interfaces/msg/FieldType's
    std::uint64_t capacity;
    std::uint64_t string_capacity;
    const char* nested_type_name;  // "" for a primitive
    const char* default_value;     // "" for none
};

struct DescribedIndividual {
    const char* type_name;
    const DescribedField* fields;
    std::size_t field_count;
};

// A type, its RIHS01 hash, and the types it uses (indices into INDIVIDUALS, sorted by name).
struct DescribedType {
    const char* hash;
    const DescribedIndividual* type;
    const std::size_t* used;
    std::size_t used_count;
};

}  // namespace tarsio::ros2
