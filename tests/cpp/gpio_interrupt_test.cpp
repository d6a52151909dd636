// The interrupt-driven worker's GPIO path against an emulated sysfs GPIO tree
// at the real /sys/class/gpio (a FUSE file system in a private mount
// namespace), with the chip on the emulated i2c-dev node.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gpio_fs.hpp"
#include "i2c_emulation.hpp"
#include "eventually.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

namespace fs = test::gpio_fs;
using Writes = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const NODE = "/dev/i2c-tarsio-gpio";

using test::eventually;

struct GpioInterrupts : testing::Test {
    void SetUp() override {
        if (!fs::unavailable_reason().empty()) GTEST_SKIP() << "no emulated GPIO tree: " << fs::unavailable_reason();
        fs::clear_writes();
        test::i2c_emulation::attach(NODE, 0x28, chip);
        device = std::make_unique<BNO055>(0x28, NODE);
        device->setLogger(log.logger());
        ASSERT_TRUE(device->begin(OpMode::NDOF));
    }
    void TearDown() override {
        device.reset();
        test::i2c_emulation::detach();
    }
    auto counter() {
        return [this](const BNO055::RawSensorData& sample) {
            last_accel_z = sample.accel.z;
            ++samples;
        };
    }
    // Raises an edge once the worker is waiting on the line.
    void edge(int pin) {
        ASSERT_TRUE(eventually([&] { return fs::pollers(pin) > 0; }));
        fs::raise_edge(pin);
    }

    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>(test::quick_timing());
    test::LogRecorder log;
    std::unique_ptr<BNO055> device;
    std::atomic<int> samples{0};
    std::atomic<float> last_accel_z{0.0f};
};

TEST_F(GpioInterrupts, PreparesTheLineDeliversEdgesAndUnexports) {
    ASSERT_TRUE(device->startInterruptDrivenReading(17, counter()));
    for (int i = 1; i <= 3; ++i) {
        edge(17);
        ASSERT_TRUE(eventually([&] { return samples == i; })) << i;
    }
    EXPECT_FLOAT_EQ(last_accel_z, 9.8f);
    device->stopInterruptDrivenReading();
    EXPECT_EQ(fs::writes(), (Writes{{"export", "17"}, {"gpio17/direction", "in"}, {"gpio17/edge", "rising"},
                                    {"unexport", "17"}}));
    EXPECT_FALSE(fs::exported(17));
    EXPECT_EQ(log.count("Hardware interrupt waiting thread stopped."), 1);
}

// Current kernels number the controller's sysfs lines from 512: header
// GPIO 17 is line 529 there, and that is the one exported.
TEST_F(GpioInterrupts, SysfsFallbackAddsTheControllersBase) {
    fs::set_controller(512, "pinctrl-bcm2711", 58);
    ASSERT_TRUE(device->startInterruptDrivenReading(17, counter()));
    edge(529);
    ASSERT_TRUE(eventually([&] { return samples == 1; }));
    device->stopInterruptDrivenReading();
    fs::set_controller(-1, "", 0);
    EXPECT_EQ(fs::writes(), (Writes{{"export", "529"}, {"gpio529/direction", "in"}, {"gpio529/edge", "rising"},
                                    {"unexport", "529"}}));
}

TEST_F(GpioInterrupts, ChipInterruptLineRaisesTheEdge) {
    chip->set_interrupt_listener([] { fs::raise_edge(22); });
    ASSERT_TRUE(device->startInterruptDrivenReading(22, counter()));
    ASSERT_TRUE(eventually([&] { return fs::pollers(22) > 0; }));
    chip->raise_interrupt();
    EXPECT_TRUE(eventually([&] { return samples == 1; }));
    chip->set_interrupt_listener(nullptr);
}

TEST_F(GpioInterrupts, AlreadyExportedLineStillDeliversAfterThePause) {
    ASSERT_EQ(std::system("printf 5 > /sys/class/gpio/export"), 0);
    ASSERT_TRUE(fs::exported(5));
    const auto start = Clock::now();
    ASSERT_TRUE(device->startInterruptDrivenReading(5, counter()));
    edge(5);
    EXPECT_TRUE(eventually([&] { return samples == 1; }));
    EXPECT_GE(Clock::now() - start, milliseconds(100));
}

TEST_F(GpioInterrupts, LineThatCannotBeExportedEndsTheWorkerAndIsCollectedLater) {
    fs::refuse_export(40);
    ASSERT_TRUE(device->startInterruptDrivenReading(40, counter()));
    ASSERT_TRUE(eventually(
        [&] { return log.count("Failed to open GPIO value sysfs file for interrupt monitoring") == 1; }));
    EXPECT_EQ(log.count("Hardware interrupt waiting thread stopped."), 0);
    // Ended by itself (its flag clears just after the message): the next
    // start collects the old thread and runs.
    ASSERT_TRUE(eventually([&] { return device->startInterruptDrivenReading(41, counter()); }));
    edge(41);
    EXPECT_TRUE(eventually([&] { return samples == 1; }));
}

TEST_F(GpioInterrupts, StopDuringAQuietPeriodReturns) {
    ASSERT_TRUE(device->startInterruptDrivenReading(9, counter()));
    ASSERT_TRUE(eventually([&] { return fs::pollers(9) > 0; }));
    std::this_thread::sleep_for(milliseconds(250));
    device->stopInterruptDrivenReading();
    EXPECT_EQ(samples, 0);
    EXPECT_FALSE(fs::exported(9));
}

}  // namespace
}  // namespace tarsio

int main(int argc, char** argv) {
    // Before any thread exists: enter a private mount namespace and mount the tree.
    const std::string reason = tarsio::test::gpio_fs::mount_in_private_namespace();
    testing::InitGoogleTest(&argc, argv);
    if (!reason.empty()) std::fprintf(stderr, "emulated GPIO tree unavailable: %s\n", reason.c_str());
    return RUN_ALL_TESTS();
}
