#include "sim_fixture.hpp"

#include <gtest/gtest.h>

namespace tarsio::test {

sim::Timing quick_timing() {
    sim::Timing timing;
    timing.boot = std::chrono::milliseconds{20};
    return timing;
}

SimDevice::SimDevice(sim::Timing timing)
    : chip(std::make_shared<sim::Chip>(timing)), device(std::make_unique<sim::ChipTransport>(chip)) {
    device.setLogger(log.logger());
}

std::unique_ptr<SimDevice> started_device(OpMode mode) {
    auto sim = std::make_unique<SimDevice>();
    EXPECT_TRUE(sim->device.begin(mode));
    sim->chip->clear_trace();
    sim->log.clear();
    return sim;
}

}  // namespace tarsio::test
