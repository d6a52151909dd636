// A driver wired to a simulated chip through a Transport, in one line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fast_time.hpp"
#include "log_recorder.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/transport.hpp"

namespace tarsio::test {

// Boot and mode-switch times short enough for quick tests; the driver's own
// waits are longer still.
sim::Timing quick_timing();

// Fast: the driver's and the chip's time run FastTime's speedup faster.
// Real: both on the real clock, for the tests that time the real waits.
enum class Pace { Fast, Real };

struct SimDevice {
    explicit SimDevice(sim::Timing timing = quick_timing(), Pace pace = Pace::Fast);

    std::optional<FastTime> time;  // outlives the device and its workers
    std::shared_ptr<sim::Chip> chip;
    LogRecorder log;
    BNO055 device;
};

// Unplugs the chip: nothing answers and the bus cannot be reopened, so
// every operation fails without the long detection of a reconnect.
void unplug(sim::Chip& chip);

// Forces a reconnect through three failed CALIB_STAT reads and returns the
// writes the chip acknowledged meanwhile: what the device has cached.
std::vector<std::string> writes_of_forced_reconnect(SimDevice& sim);

// A device that has run begin(mode) successfully, with an empty trace and log.
std::unique_ptr<SimDevice> started_device(OpMode mode = OpMode::NDOF, Pace pace = Pace::Fast);

}  // namespace tarsio::test
