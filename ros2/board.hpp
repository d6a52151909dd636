// The chip the command line names: on an i2c-dev node, a serial line or simulated.
#pragma once

#include <memory>

#include "options.hpp"
#include "tarsio/bno055.hpp"

namespace tarsio::ros2 {

// Not yet begun: no constructor touches the bus.
std::unique_ptr<BNO055> open_board(const Options& options);

}  // namespace tarsio::ros2
