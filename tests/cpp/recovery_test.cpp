// A chip that resets itself mid-run gets the whole cached configuration back
// from the next transfer that fails.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;

// Real pace: the test rests on the chip's silence outlasting the driver's
// attempts, which fast time would shrink below an emulator's transfer cost.
TEST(Recovery, SpontaneousResetIsRepairedByTheNextFailingTransfer) {
    auto sim = test::started_device(OpMode::Config, test::Pace::Real);
    sim->device.setAxisRemap(AxisMapConfig::P3);
    sim->device.setAxisSign(AxisMapSign::P3);
    sim->device.setExtCrystalUse(true);
    OffsetsBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 3);
    sim->device.setSensorOffsets(block);
    sim->device.setMode(OpMode::NDOF);

    // Brown-out: configuration gone, and the chip silent long enough for the
    // temperature read's three attempts to fail.
    sim->chip->set_boot_time(std::chrono::milliseconds(200));
    sim->chip->power_cycle();
    sim->chip->clear_trace();
    EXPECT_TRUE(sim->device.getTemperatureNoexcept().has_value());

    EXPECT_EQ(test::acked_writes(sim->chip->trace()),
              (Strings{"W3F=20", "W3E=00", "W07=00", "W3F=80", "W3B=00", "W3D=00", "W41=21", "W42=02", "W55=[22]",
                       "W3D=0C"}));
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    EXPECT_EQ(sim->chip->peek(0, 0x41), 0x21);
    EXPECT_EQ(sim->chip->peek(0, 0x42), 0x02);
    EXPECT_EQ(sim->chip->peek(0, 0x3F), 0x80);
    EXPECT_EQ(sim->chip->peek(0, 0x3B), 0x00);
    for (std::size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(sim->chip->peek(0, static_cast<std::uint8_t>(0x55 + i)), block[i]);
    }
    const Diagnostics d = sim->device.getDiagnostics();
    EXPECT_EQ(d.reconnect_attempts, 1u);
    EXPECT_EQ(d.read_failures, 3u);
}

TEST(Recovery, ReadingsKeepFlowingOnAFlakyBus) {
    auto sim = test::started_device(OpMode::NDOF);
    sim->chip->set_failure_rate(0.2, 42);
    int delivered = 0;
    for (int i = 0; i < 200; ++i) delivered += sim->device.getAllDataNoexcept().has_value() ? 1 : 0;
    EXPECT_EQ(delivered, 200);  // five attempts and a reopen outlast a 20% failure rate here
    EXPECT_GT(sim->device.getDiagnostics().read_failures, 0u);
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 0u);
}

}  // namespace
}  // namespace tarsio
