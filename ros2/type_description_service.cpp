/*
 * Answers requests for a type's description from the constant tables of the generated header. A
 * request passes from `serve` through the handler to `answer`, which checks the hash, looks it up
 * and fills the reply. The reply owns nothing: its strings are the tables' constants and its
 * sequences point into vectors kept in `Impl`. Those vectors therefore have to stay unchanged
 * until the reply is written, which `Service` does before it takes the next request.
 */
#include "type_description_service.hpp"

#include <strings.h>

#include <cctype>
#include <iterator>
#include <optional>

#include "service.hpp"
#include "type_description_interfaces.h"
#include "type_descriptions.hpp"

namespace tarsio::ros2 {
namespace {

using Request = type_description_interfaces_srv_dds__GetTypeDescription_Request_;
using Reply = type_description_interfaces_srv_dds__GetTypeDescription_Response_;
using Field = type_description_interfaces_msg_dds__Field_;
using Individual = type_description_interfaces_msg_dds__IndividualTypeDescription_;

const ServiceType GET_TYPE_DESCRIPTION{type_description_interfaces_srv_dds__GetTypeDescription_Request__desc,
                                       type_description_interfaces_srv_dds__GetTypeDescription_Response__desc,
                                       "type_description_interfaces/srv/GetTypeDescription"};

// The C types generated by idlc have plain `char*` strings; the constants passed here must only be
// read through them.
char* text(const char* constant) { return const_cast<char*>(constant); }

// The type whose hash is `hash` (its hex digits in either case).
const DescribedType* described(const std::string& hash) {
    for (const DescribedType& type : DESCRIBED_TYPES) {
        if (strcasecmp(type.hash, hash.c_str()) == 0) return &type;
    }
    return nullptr;
}

// Whether `text` is a type hash as rosidl parses one: "RIHS01_" and 64 hex digits.
bool is_type_hash(const std::string& text) {
    constexpr std::size_t PREFIX = 7, DIGITS = 64;  // "RIHS01_", then the SHA-256
    // The length has to be exactly 7 + 64 = 71. The prefix is case-sensitive, so "rihs01_" is
    // refused, while the digits may be of either case.
    if (text.size() != PREFIX + DIGITS || text.compare(0, PREFIX, "RIHS01_") != 0) return false;
    for (std::size_t i = PREFIX; i < text.size(); ++i) {
        // The cast matters: `isxdigit` is undefined for a negative `char`, which a byte above 127
        // can be.
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

}  // namespace

struct TypeDescriptionService::Impl {
    // What a reply points to, until the next request.
    std::vector<std::vector<Field>> fields;
    // One entry per type used; the field sequences of these entries point into `fields`.
    std::vector<Individual> used;

    Individual individual(const DescribedIndividual& type) {
        // Growing `fields` moves the inner vectors but keeps their buffers, so sequences handed
        // out by earlier calls stay valid.
        std::vector<Field>& out = fields.emplace_back();
        for (std::size_t i = 0; i < type.field_count; ++i) {
            const DescribedField& f = type.fields[i];
            out.push_back({text(f.name), {f.type_id, f.capacity, f.string_capacity, text(f.nested_type_name)},
                           text(f.default_value)});
        }
        // Counted and pointed to only after the loop, since `push_back` may reallocate the buffer.
        const auto count = static_cast<std::uint32_t>(out.size());
        // The sequence is maximum, length, buffer and release flag; false tells DDS that the
        // buffer is not its to free.
        return {text(type.type_name), {count, count, out.data(), false}};
    }

    // As rcl answers: success false and the reason, or the whole description.
    void answer(const Request& request, Reply& reply) {
        fields.clear();
        used.clear();
        reply.successful = false;
        // `Service` hands over a zeroed reply, whose strings are null pointers, so those a failure
        // would leave unset are set here.
        reply.failure_reason = text("");
        reply.type_description.type_description.type_name = text("");
        // A null hash becomes a string of length 0, which fails the check below as a malformed one
        // does.
        const std::string hash = request.type_hash != nullptr ? request.type_hash : "";
        if (!is_type_hash(hash)) {
            reply.failure_reason = text("Failed to parse type hash");
            return;
        }
        const DescribedType* type = described(hash);
        if (type == nullptr) {
            reply.failure_reason = text("Type not currently in use by this node");
            return;
        }
        reply.type_description.type_description = individual(*type->type);
        for (std::size_t i = 0; i < type->used_count; ++i) used.push_back(individual(INDIVIDUALS[type->used[i]]));
        // `used` is complete here, so its buffer no longer moves.
        const auto count = static_cast<std::uint32_t>(used.size());
        reply.type_description.referenced_type_descriptions = {count, count, used.data(), false};
        reply.successful = true;
    }

    // Declared last and so destroyed first, while the vectors its handler fills still exist.
    std::optional<Service<Request, Reply>> service;
};

TypeDescriptionService::TypeDescriptionService(const Entity& participant, const Options& options,
                                               std::uint32_t number)
    : impl_(std::make_unique<Impl>()) {
    // Built in the body because the handler reaches `impl_` through `this`; that pointer stays
    // good as the class cannot be copied or moved.
    impl_->service.emplace(participant, options, "~/get_type_description", GET_TYPE_DESCRIPTION, number,
                           [this](const Request& request, Reply& reply) { impl_->answer(request, reply); });
}

TypeDescriptionService::~TypeDescriptionService() = default;

void TypeDescriptionService::serve() { impl_->service->serve(); }

const Entity& TypeDescriptionService::request_reader() const { return impl_->service->endpoints().request_reader(); }

const Entity& TypeDescriptionService::reply_writer() const { return impl_->service->endpoints().reply_writer(); }

}  // namespace tarsio::ros2
