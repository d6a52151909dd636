/*
 * Builds a driver on a simulated chip and brings it to a known state. Faults are set on the chip,
 * and the driver's reaction is read back from the chip's trace.
 */
#include "sim_fixture.hpp"

#include <gtest/gtest.h>

#include "trace_text.hpp"

namespace tarsio::test {

sim::Timing quick_timing() {
    sim::Timing timing;
    timing.boot = std::chrono::milliseconds{20};
    return timing;
}

SimDevice::SimDevice(sim::Timing timing, Pace pace)
    : time(pace == Pace::Fast ? std::make_optional<FastTime>() : std::nullopt),
      chip(std::make_shared<sim::Chip>(timing)),
      device(std::make_unique<sim::ChipTransport>(chip)) {
    chip->set_clock(monotonic_now);
    device.setLogger(log.logger());
}

void unplug(sim::Chip& chip) {
    chip.set_present(false);
    chip.set_bus_openable(false);
}

std::vector<std::string> writes_of_forced_reconnect(SimDevice& sim) {
    sim.chip->clear_trace();
    sim.chip->fail_register(0x35, 3);
    static_cast<void>(sim.device.getCalibrationStatus());
    return acked_writes(sim.chip->trace());
}

std::unique_ptr<SimDevice> started_device(OpMode mode, Pace pace) {
    auto sim = std::make_unique<SimDevice>(quick_timing(), pace);
    // A failed begin() fails the test without stopping it, so the device is returned either way.
    EXPECT_TRUE(sim->device.begin(mode));
    // Drops what begin() left behind.
    sim->chip->clear_trace();
    sim->log.clear();
    return sim;
}

}  // namespace tarsio::test
