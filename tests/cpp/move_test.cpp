// Moving devices: the state record travels, the target's old bus is shut down.
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;

TEST(Move, MovedDeviceKeepsItsBusAndConfiguration) {
    auto sim = test::started_device(OpMode::NDOF);
    BNO055 moved(std::move(sim->device));
    EXPECT_TRUE(moved.getAccelerometerNoexcept().has_value());
    EXPECT_EQ(moved.getMode(), OpMode::NDOF);
    // No reopen: the open transport came along.
    EXPECT_EQ(test::all_events(sim->chip->trace()), (Strings{"R08", "R3D"}));
}

TEST(Move, AssignmentClosesTheTargetsBusFirst) {
    auto source = test::started_device(OpMode::NDOF);
    auto target = test::started_device(OpMode::Config);
    target->device = std::move(source->device);
    EXPECT_EQ(test::all_events(target->chip->trace()), (Strings{"close"}));
    EXPECT_TRUE(target->device.getTemperatureNoexcept().has_value());
    EXPECT_EQ(test::all_events(source->chip->trace()), (Strings{"R34"}));
    EXPECT_EQ(test::all_events(target->chip->trace()), (Strings{"close"}));
}

TEST(Move, SelfAssignmentChangesNothing) {
    auto sim = test::started_device(OpMode::NDOF);
    BNO055& same = sim->device;
    sim->device = std::move(same);
    EXPECT_EQ(sim->device.getMode(), OpMode::NDOF);
    EXPECT_EQ(test::all_events(sim->chip->trace()), (Strings{"R3D"}));
}

TEST(Move, DestroyingTheDeviceClosesItsTransport) {
    auto chip = std::make_shared<sim::Chip>(test::quick_timing());
    {
        BNO055 device(std::make_unique<sim::ChipTransport>(chip));
        EXPECT_TRUE(device.getTemperatureNoexcept().has_value());
    }
    EXPECT_EQ(test::all_events(chip->trace()), (Strings{"open", "R34", "close"}));
    BNO055 never_opened(std::make_unique<sim::ChipTransport>(chip));
    chip->clear_trace();
}

}  // namespace
}  // namespace tarsio
