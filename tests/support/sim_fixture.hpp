// A driver wired to a simulated chip through a Transport, in one line.
#pragma once

#include <memory>

#include "log_recorder.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/transport.hpp"

namespace tarsio::test {

// Boot and mode-switch times short enough for quick tests; the driver's own
// waits are longer still.
sim::Timing quick_timing();

struct SimDevice {
    explicit SimDevice(sim::Timing timing = quick_timing());

    std::shared_ptr<sim::Chip> chip;
    LogRecorder log;
    BNO055 device;
};

// A device that has run begin(mode) successfully, with an empty trace and log.
std::unique_ptr<SimDevice> started_device(OpMode mode = OpMode::NDOF);

}  // namespace tarsio::test
