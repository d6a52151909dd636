// The node's std_srvs/srv/Trigger services over the chip: ~/save_calibration,
// ~/load_calibration and ~/reset. Each answers with success and a line.
//
// Threads: one thread calls serve().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"
#include "publisher.hpp"
#include "tarsio/bno055.hpp"

namespace tarsio::ros2 {

struct Answer {
    bool success = false;
    std::string message;
};
using Action = std::function<Answer()>;

class ChipServices {
public:
    // The services' ids are numbered from `first_id` within the participant.
    ChipServices(const Entity& participant, const Options& options, std::uint32_t first_id, Action save, Action load,
                 Action reset);
    ~ChipServices();
    ChipServices(const ChipServices&) = delete;
    ChipServices& operator=(const ChipServices&) = delete;

    // Answers every request waiting.
    void serve();
    std::vector<const Entity*> readers() const;
    std::vector<const Entity*> writers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The chip's profile into `path`, only when the chip is fully calibrated:
// refused, with the reason, when it is not or no file is named.
Answer save_calibration(BNO055& device, const std::string& path);
// The profile in `path` onto the chip; refused, with the reason, otherwise.
Answer load_calibration(BNO055& device, const std::string& path);

}  // namespace tarsio::ros2
