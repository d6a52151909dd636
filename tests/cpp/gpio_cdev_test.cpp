// Interrupt-driven reading through the GPIO character device, against
// emulated /dev/gpiochipN: the chip taken, the line requested, edges
// delivered, failures, and release.
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/gpio_cdev.hpp"
#include "gpio_cdev_emulation.hpp"
#include "os/gpio_sysfs.hpp"
#include "eventually.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

using std::chrono::milliseconds;
using Chips = std::vector<test::gpio_cdev::Chip>;

using test::eventually;

// A device whose transport has not been opened yet takes the GPIO path.
struct GpioCdev : testing::Test {
    // The reader is stopped here and not left to the members' destructors: samples is declared
    // after sim and so is destroyed first, while the callback still counts into it. The chips go
    // only after that.
    ~GpioCdev() override {
        sim.device.stopInterruptDrivenReading();
        test::gpio_cdev::set_chips({});
    }
    void chips(const Chips& list) { test::gpio_cdev::set_chips(list); }
    // Without a chip name the overload that leaves the choice of chip to the driver is called.
    // True means only that the start was accepted; the line is requested afterwards in the worker,
    // so a refusal shows in the log and not in this result.
    bool start(int line, std::string_view chip = {}) {
        const auto count = [this](const BNO055::RawSensorData&) { ++samples; };
        return chip.empty() ? sim.device.startInterruptDrivenReading(line, count)
                            : sim.device.startInterruptDrivenReading(chip, line, count);
    }
    // True with exactly one line held. Tests wait for this before raising an edge or reading the
    // list of requests, as the worker may not have got that far when start returns.
    bool requested() { return test::gpio_cdev::lines_held() == 1; }

    test::SimDevice sim;
    std::atomic<int> samples{0};
};

TEST_F(GpioCdev, EdgesOnTheRequestedLineDeliverSamples) {
    chips({{0, "pinctrl-bcm2711", 58}});
    ASSERT_TRUE(start(17));
    ASSERT_TRUE(eventually([&] { return requested(); }));
    // Each edge waits for its own sample before the next is raised, so the counts 1, 2, 3 pair one
    // edge with one sample.
    for (int edge = 1; edge <= 3; ++edge) {
        test::gpio_cdev::raise_edge(0, 17);
        ASSERT_TRUE(eventually([&] { return samples == edge; })) << edge;
    }
    sim.device.stopInterruptDrivenReading();
    // Checked at once, with no waiting: the line has to be free by the time the stop call returns.
    EXPECT_EQ(test::gpio_cdev::lines_held(), 0);  // released
    const auto requests = test::gpio_cdev::requests();
    // One request serves all three edges; the line is not asked for again after each.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, 17u);
    EXPECT_EQ(requests[0].flags, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING);
    EXPECT_EQ(requests[0].consumer, "tarsio");
    EXPECT_EQ(sim.log.count("Waiting for rising edges on GPIO line 17 of /dev/gpiochip0 (pinctrl-bcm2711)"), 1);
    EXPECT_EQ(sim.log.count("Hardware interrupt waiting thread stopped."), 1);
    EXPECT_EQ(sim.log.count("Failed to open GPIO value sysfs file for interrupt monitoring"), 0);
}

TEST(GpioChips, TheChipWithTheHeaderPinsIsTakenByDefault) {
    using Info = gpio::ChipInfo;
    // The expected value is an index into the vector, not the number in the chip's name: the tie
    // between gpiochip2 and gpiochip3 expects 0.
    const struct {
        const char* name;
        std::vector<Info> chips;
        std::size_t expected;
    } cases[] = {
        {"one chip", {{"/dev/gpiochip0", "gpiochip0", "pinctrl-bcm2835", 54, 0}}, 0},
        {"pin controller after an expander",
         {{"/dev/gpiochip0", "gpiochip0", "raspberrypi-exp-gpio", 8, 0},
          {"/dev/gpiochip1", "gpiochip1", "pinctrl-bcm2711", 58, 0}},
         1},
        {"Raspberry Pi 5",
         {{"/dev/gpiochip0", "gpiochip0", "pinctrl-rp1", 54, 0},
          {"/dev/gpiochip10", "gpiochip10", "gpio-brcmstb@107d508500", 32, 0}},
         0},
        {"most lines", {{"/dev/gpiochip0", "gpiochip0", "a", 8, 0}, {"/dev/gpiochip1", "gpiochip1", "b", 32, 0}}, 1},
        {"a tie goes to the first", {{"/dev/gpiochip2", "gpiochip2", "x", 16, 0}, {"/dev/gpiochip3", "gpiochip3", "y", 16, 0}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(gpio::choose_chip(c.chips, ""), std::optional<std::size_t>(c.expected)) << c.name;
    // With no chips there is no choice at all, which differs from index 0.
    EXPECT_FALSE(gpio::choose_chip({}, "").has_value());
}

// The text of a sysfs chip's base, label and ngpio, as read; base and ngpio
// whole numbers whose lines' numbers are all ints (fuzzing checks the rest).
TEST(GpioChips, SysfsAttributesAreTakenOnlyAsWholeNumbersThatFit) {
    // The two attributes fail differently: a base that is empty, negative, too large or followed
    // by other text refuses the chip, while an unusable ngpio leaves a chip with 0 lines. At base
    // 2147483600, 47 lines end at 2147483646 and fit an int; 100 would end at 2147483699 and are
    // refused.
    const struct {
        const char* base;
        const char* ngpio;
        std::optional<unsigned> lines;
    } cases[] = {
        {"512", "54", 54u},         {"0", "", 0u},           {"0", "x", 0u},
        {"", "54", std::nullopt},   {"5x", "54", std::nullopt}, {"-1", "8", std::nullopt},
        {"99999999999", "8", std::nullopt}, {"2147483600", "100", std::nullopt}, {"2147483600", "47", 47u},
    };
    for (const auto& c : cases) {
        const auto chip = gpio::sysfs_chip("/sys/class/gpio/gpiochip0", "gpiochip0", c.base, "pinctrl-bcm2711", c.ngpio);
        // Presence is asserted first, so that both optionals are known to hold a value when the
        // line counts are compared.
        ASSERT_EQ(chip.has_value(), c.lines.has_value()) << c.base << " " << c.ngpio;
        if (chip) {
            EXPECT_EQ(chip->lines, *c.lines) << c.base << " " << c.ngpio;
        }
    }
    EXPECT_EQ(gpio::first_line("512\nrest"), "512");
}

TEST_F(GpioCdev, ChipsAreListedAndChosenOnTheDevice) {
    // The chip with fewer lines comes first, so taking the first one listed would fail the last
    // check.
    chips({{0, "raspberrypi-exp-gpio", 8}, {1, "pinctrl-bcm2711", 58}});
    const auto listed = gpio::character_devices();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].name, "gpiochip1");
    EXPECT_EQ(listed[1].lines, 58u);
    ASSERT_TRUE(start(4));
    ASSERT_TRUE(eventually([&] { return requested(); }));
    EXPECT_EQ(test::gpio_cdev::requests().at(0).chip, 1);
}

TEST_F(GpioCdev, ANamedChipIsTakenByPathNameOrLabel) {
    // Chip 4 has 32 lines against 54 on chip 0, so the default choice would be chip 0; a request
    // on chip 4 shows that the name was followed.
    for (const char* name : {"/dev/gpiochip4", "gpiochip4", "gpio-brcmstb"}) {
        SCOPED_TRACE(name);
        test::gpio_cdev::set_chips({{0, "pinctrl-rp1", 54}, {4, "gpio-brcmstb", 32}});
        ASSERT_TRUE(start(5, name));
        ASSERT_TRUE(eventually([&] { return requested(); }));
        EXPECT_EQ(test::gpio_cdev::requests().at(0).chip, 4);
        // Releases the line before the next pass; otherwise requested() could be true because of
        // the old one.
        sim.device.stopInterruptDrivenReading();
    }
    ASSERT_TRUE(eventually([&] { return start(5, "no-such-chip"); }));
    // The start was accepted although no such chip exists; the worker finds that out, and the log
    // is where it is told.
    ASSERT_TRUE(eventually([&] { return sim.log.count("No GPIO chip named no-such-chip") == 1; }));
}

// The worker ends by itself with the system's reason; a later start works.
TEST_F(GpioCdev, BusyOrMissingLinesAreRefusedWithTheReason) {
    chips({{0, "pinctrl-bcm2835", 54}});
    test::gpio_cdev::mark_busy(0, 4);
    const struct {
        int line;
        const char* message;
    } cases[] = {
        {4, "Failed to request GPIO line 4 of /dev/gpiochip0: Device or resource busy"},
        {54, "Failed to request GPIO line 54 of /dev/gpiochip0: Invalid argument"},
        {-1, "Failed to request GPIO line -1 of /dev/gpiochip0: Invalid argument"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(eventually([&] { return start(c.line); }));  // once the last worker has ended
        EXPECT_TRUE(eventually([&] { return sim.log.count(c.message) == 1; })) << c.message;
    }
    // Three refusals in a row must leave nothing behind that blocks a good line.
    ASSERT_TRUE(eventually([&] { return start(5); }));
    EXPECT_TRUE(eventually([&] { return requested(); }));
}

TEST_F(GpioCdev, StopDuringAQuietPeriodReleasesTheLine) {
    chips({{0, "pinctrl-bcm2711", 58}});
    ASSERT_TRUE(start(22));
    ASSERT_TRUE(eventually([&] { return requested(); }));
    std::this_thread::sleep_for(milliseconds(250));  // a few 100 ms wake-ups without an edge
    sim.device.stopInterruptDrivenReading();
    EXPECT_EQ(test::gpio_cdev::lines_held(), 0);
    // Waking up without an edge must not be passed on as a sample.
    EXPECT_EQ(samples, 0);
}

TEST_F(GpioCdev, TheChipsInterruptPinRaisesTheEdge) {
    chips({{0, "pinctrl-bcm2711", 58}});
    test::gpio_cdev::wire_interrupt(*sim.chip, 0, 27);
    ASSERT_TRUE(start(27));
    ASSERT_TRUE(eventually([&] { return requested(); }));
    sim.chip->raise_interrupt();
    EXPECT_TRUE(eventually([&] { return samples == 1; }));
}

// A chip that hangs answers nothing until its reset pin is pulsed: the
// reconnect that finds it silent pulses the line, the chip boots, and its
// configuration comes back. The line is held high until the device goes.
TEST(ResetLine, AHungChipIsResetThroughItsPinAndRestored) {
    test::gpio_cdev::set_chips({{0, "pinctrl-bcm2711", 58}});
    {
        // The device lives in this inner block so that its destruction can be observed: the check
        // after the block finds the line released.
        auto sim = test::started_device(OpMode::NDOF);
        test::gpio_cdev::wire_reset(sim->chip, 0, 27);
        ASSERT_TRUE(sim->device.setResetLine("", 27));
        // Read without waiting, unlike the interrupt line: setResetLine has made its request by
        // the time it returns.
        const auto requests = test::gpio_cdev::requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].flags, GPIO_V2_LINE_FLAG_OUTPUT);
        // High from the first moment, so that taking the line does not itself reset a running
        // chip.
        EXPECT_EQ(test::gpio_cdev::driven_values(0, 27), std::vector<bool>{true});

        sim->chip->hang();
        EXPECT_TRUE(sim->device.getTemperatureNoexcept().has_value());  // through the reconnect
        // The whole history of the line: high when requested, low for the pulse, high again. A
        // second pulse would add two more values.
        EXPECT_EQ(test::gpio_cdev::driven_values(0, 27), (std::vector<bool>{true, false, true}));
        EXPECT_EQ(sim->log.count("BNO055 does not answer: pulsing its reset line"), 1);
        EXPECT_EQ(sim->log.count("BNO055 reconnected successfully and state restored"), 1);
        // Looks into the simulated chip itself, so the restored state does not rest on the
        // driver's log line alone.
        EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
        EXPECT_EQ(test::gpio_cdev::lines_held(), 1);
    }
    EXPECT_EQ(test::gpio_cdev::lines_held(), 0);  // released with the device
    test::gpio_cdev::set_chips({});
}

// The background reader's bursts never reconnect; the mode check that finds
// the chip silent twice in a row does, and so pulses the reset line.
TEST(ResetLine, AHungChipUnderABackgroundReaderIsResetThroughItsPin) {
    test::gpio_cdev::set_chips({{0, "pinctrl-bcm2711", 58}});
    {
        auto sim = test::started_device(OpMode::NDOF);
        test::gpio_cdev::wire_reset(sim->chip, 0, 27);
        ASSERT_TRUE(sim->device.setResetLine("", 27));
        std::atomic<int> samples{0};
        ASSERT_TRUE(sim->device.startAsyncReading(100.0, [&](const BNO055::AllData&) { ++samples; }));
        // The reader has to be delivering before the chip hangs, so that the hang meets a running
        // reader and not its start.
        ASSERT_TRUE(eventually([&] { return samples > 0; }));
        sim->chip->hang();
        ASSERT_TRUE(eventually([&] { return sim->log.count("BNO055 reconnected successfully and state restored") == 1; }));
        // The count is taken after the reconnect and more than ten further samples are asked for,
        // so that samples from before the hang cannot satisfy the check. At 100 Hz that is about a
        // tenth of a second.
        const int after = samples;
        EXPECT_TRUE(eventually([&] { return samples > after + 10; }));  // samples flow again
        // The callback refers to samples, which is destroyed before sim at the end of the block,
        // so the reader is stopped first.
        sim->device.stopAsyncReading();
        EXPECT_EQ(sim->log.count("BNO055 does not answer: pulsing its reset line"), 1);
        EXPECT_EQ(test::gpio_cdev::driven_values(0, 27), (std::vector<bool>{true, false, true}));
        EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
    }
    test::gpio_cdev::set_chips({});
}

TEST(ResetLine, ALineThatCannotBeHadIsRefusedWithItsReason) {
    test::gpio_cdev::set_chips({{0, "pinctrl-bcm2711", 58}});
    test::gpio_cdev::mark_busy(0, 4);
    test::SimDevice sim;
    EXPECT_FALSE(sim.device.setResetLine("", 4));
    EXPECT_EQ(sim.log.count("Failed to request GPIO line 4 of /dev/gpiochip0 as the reset line: Device or resource busy"), 1);
    EXPECT_FALSE(sim.device.setResetLine("gpiochip9", 4));
    EXPECT_EQ(sim.log.count("No GPIO chip named gpiochip9 for the reset line"), 1);
    test::gpio_cdev::set_chips({});
}

}  // namespace
}  // namespace tarsio
