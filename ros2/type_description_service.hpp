// ~/get_type_description, which rcl gives every node on Iron and later:
// the description of a type the node publishes, reads or serves, found by
// its RIHS01 hash. Its sources (the .msg files' text) are not kept here,
// so a reply carries none.
//
// Threads: one thread calls serve().
#pragma once

#include <memory>

#include "options.hpp"
#include "publisher.hpp"

namespace tarsio::ros2 {

class TypeDescriptionService {
public:
    // The service's id is `number` within the participant.
    TypeDescriptionService(const Entity& participant, const Options& options, std::uint32_t number);
    ~TypeDescriptionService();
    TypeDescriptionService(const TypeDescriptionService&) = delete;
    TypeDescriptionService& operator=(const TypeDescriptionService&) = delete;

    // Answers every request waiting.
    void serve();
    const Entity& request_reader() const;
    const Entity& reply_writer() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsio::ros2
