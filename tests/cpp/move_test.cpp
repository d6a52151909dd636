// Moving devices: the state record travels, the target's old bus is shut down.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;

TEST(Move, MovedDeviceKeepsItsBusAndConfiguration) {
    // The checks below look for no "open" at all, so they rest on the helper handing over a
    // started device whose trace no longer shows the start.
    auto sim = test::started_device(OpMode::NDOF);
    BNO055 moved(std::move(sim->device));
    EXPECT_TRUE(moved.getAccelerometerNoexcept().has_value());
    EXPECT_EQ(moved.getMode(), OpMode::NDOF);
    // No reopen: the open transport came along.
    const Strings events = test::all_events(sim->chip->trace());
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
    // Counting "R08" instead of comparing the whole list leaves room for other reads, such as the
    // mode read on register 3D.
    EXPECT_EQ(std::count(events.begin(), events.end(), "R08"), 1);
}

TEST(Move, AssignmentClosesTheTargetsBusFirst) {
    auto source = test::started_device(OpMode::NDOF);
    auto target = test::started_device(OpMode::Config);
    target->device = std::move(source->device);
    // Checked before the target is used again, so this "close" can come from the assignment alone.
    EXPECT_EQ(test::all_events(target->chip->trace()), (Strings{"close"}));
    EXPECT_TRUE(target->device.getTemperatureNoexcept().has_value());
    const Strings events = test::all_events(source->chip->trace());
    EXPECT_EQ(events.back(), "R34");  // after a mode check, if one fell due
    EXPECT_EQ(std::count(events.begin(), events.end(), "open"), 0);
    // Still only "close": the temperature read above went over the source's bus.
    EXPECT_EQ(test::all_events(target->chip->trace()), (Strings{"close"}));
}

TEST(Move, SelfAssignmentChangesNothing) {
    auto sim = test::started_device(OpMode::NDOF);
    BNO055& same = sim->device;
    sim->device = std::move(same);
    EXPECT_EQ(sim->device.getMode(), OpMode::NDOF);
    // The one event is the mode read of the line above. An assignment that closed its target
    // before checking for itself would add "close" here.
    EXPECT_EQ(test::all_events(sim->chip->trace()), (Strings{"R3D"}));
}

TEST(Move, DestroyingTheDeviceClosesItsTransport) {
    auto chip = std::make_shared<sim::Chip>(test::quick_timing());
    {
        // No begin() here: the temperature read is the first transfer, and it opens the transport.
        BNO055 device(std::make_unique<sim::ChipTransport>(chip));
        EXPECT_TRUE(device.getTemperatureNoexcept().has_value());
    }
    EXPECT_EQ(test::all_events(chip->trace()), (Strings{"open", "R34", "close"}));
    BNO055 never_opened(std::make_unique<sim::ChipTransport>(chip));
    chip->clear_trace();
}

}  // namespace
}  // namespace tarsio
