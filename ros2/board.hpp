// The chip the command line names: on an i2c-dev node, a serial line,
// simulated, or replaying a recording.
#pragma once

#include <memory>

#include "options.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"

namespace tarsio::ros2 {

struct Board {
    std::unique_ptr<BNO055> device;  // not yet begun: no constructor touches the bus
    std::shared_ptr<sim::Chip> chip;  // the simulated chip, when there is one
    bool loop = false;                // a replay starts over at its end

    // Whether a replay played once has given its last sample.
    bool replay_ended() const { return chip && !loop && chip->motion_finished(); }
};

// The board of `options`. A recording that cannot be replayed throws
// sim::NotARecording or std::runtime_error, each with "PATH: why".
Board open_board(const Options& options);

}  // namespace tarsio::ros2
