// The i2c-dev path against the emulated node: slave selection, the combined
// read, the plain writes and their limits.
#include <gtest/gtest.h>

#include <thread>

#include "i2c_emulation.hpp"
#include "device/impl.hpp"
#include "locked_bus.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

namespace emu = test::i2c_emulation;
using Sizes = std::vector<std::size_t>;

const char* const NODE = "/dev/i2c-tarsio-node";

struct I2cNode : testing::Test {
    // The chip is attached to the node before impl learns the path, so the first open a test makes
    // already finds the emulated device. The bus itself stays closed here: a test opens it with
    // open_bus, or leaves that to a call such as read8.
    I2cNode() {
        emu::attach(NODE, 0x28, chip);
        impl.i2c_device = NODE;
        impl.i2c_address = 0x28;
        impl.setLogger(log.logger());
    }
    // The descriptor is closed while the emulation is still attached; detaching first would leave
    // impl holding an open descriptor on a node that no longer has its chip.
    ~I2cNode() override {
        impl.close_bus();
        emu::detach();
    }

    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>(test::quick_timing());
    // Declared before impl and so destroyed after it, which keeps the recorder alive for as long
    // as impl holds its logger.
    test::LogRecorder log;
    BNO055::Impl impl;
};

TEST_F(I2cNode, ReadIsOneCombinedTransferOfAWriteAndAReadMessage) {
    ASSERT_TRUE(test::open_bus(impl));
    std::uint8_t burst[45];
    ASSERT_TRUE(impl.readLen_raw(0x08, burst, 45));
    const auto messages = emu::last_transfer();
    // The first message writes the one-byte register address, the second reads the 45 data bytes.
    // Flag 0x0001 is I2C_M_RD, which marks the second as the read.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].addr, 0x28);
    EXPECT_EQ(messages[0].flags, 0);
    EXPECT_EQ(messages[0].len, 1);
    EXPECT_EQ(messages[1].addr, 0x28);
    EXPECT_EQ(messages[1].flags, 0x0001);
    EXPECT_EQ(messages[1].len, 45);
    std::uint8_t id = 0;
    ASSERT_TRUE(impl.read8_raw(0x00, id));
    EXPECT_EQ(id, 0xA0);
    EXPECT_EQ(emu::last_transfer()[1].len, 1);
}

TEST_F(I2cNode, WritesArePlainCallsUpToThirtyTwoBytes) {
    ASSERT_TRUE(test::open_bus(impl));
    std::uint8_t data[32] = {};
    EXPECT_TRUE(impl.write8_raw(0x3D, 0x00));
    EXPECT_TRUE(impl.writeLen_raw(0x55, data, 22));
    EXPECT_TRUE(impl.writeLen_raw(0x55, data, 31));
    // The register byte counts towards the limit: 31 data bytes make a 32-byte write, while 32
    // would make 33 and are refused.
    EXPECT_FALSE(impl.writeLen_raw(0x55, data, 32));
    // Each size is the register plus its data: 1+1, 1+22 and 1+31. A fourth entry would mean that
    // the refused write had reached the node.
    EXPECT_EQ(emu::write_sizes(), (Sizes{2, 23, 32}));
    EXPECT_EQ(chip->peek(0, 0x3D), 0x00);
}

TEST_F(I2cNode, AddressAboveSevenBitsCannotBeSelected) {
    // 0x80 is 128, one past the highest seven-bit address, 0x7F.
    impl.i2c_address = 0x80;
    EXPECT_FALSE(test::open_bus(impl));
    // The second attempt must fail at the same step and log again, which shows that the first left
    // no descriptor behind to be taken for an open bus.
    EXPECT_FALSE(test::open_bus(impl));
    EXPECT_EQ(impl.fd, -1);
    EXPECT_EQ(emu::open_descriptors(), 0);
    EXPECT_EQ(log.count("Failed to set I2C slave address"), 2);
}

TEST_F(I2cNode, AddressWithoutAChipFailsEveryTransfer) {
    impl.i2c_address = 0x29;
    // Selecting a slave does not address the chip, so the open succeeds and the absence only shows
    // in the transfers.
    ASSERT_TRUE(test::open_bus(impl));
    std::uint8_t byte = 0;
    EXPECT_FALSE(impl.read8_raw(0x00, byte));
    EXPECT_FALSE(impl.write8_raw(0x3D, 0x00));
    EXPECT_TRUE(emu::last_transfer().empty() || emu::last_transfer()[0].addr == 0x29);
}

TEST_F(I2cNode, FailedOpenIsLoggedAndRetriedByTheNextAttempt) {
    emu::fail_next_opens(1);
    std::uint8_t byte = 0;
    // The bus was not opened beforehand: the first attempt fails on the refused open and counts as
    // the one read failure, and a later attempt opens the node and reads 0xA0.
    EXPECT_TRUE(impl.read8(0x00, byte, 3));
    EXPECT_EQ(byte, 0xA0);
    EXPECT_EQ(impl.read_failures, 1u);
    EXPECT_EQ(log.count(std::string("Failed to open I2C device: ") + NODE + ": No such file or directory"), 1);
}

TEST_F(I2cNode, RefusedOpenGivesTheReasonAndAGroupHint) {
    emu::fail_next_opens(1, EACCES);
    EXPECT_FALSE(test::open_bus(impl));
    // Two lines are expected in this order: the error with the system's reason, then the hint. The
    // assertion also guards the indexing below.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].second, std::string("Failed to open I2C device: ") + NODE + ": Permission denied");
    EXPECT_EQ(log.lines()[0].first, LogLevel::Error);
    EXPECT_NE(log.lines()[1].second.find("group i2c"), std::string::npos);
}

TEST_F(I2cNode, BusyChipFailsAsAMissingAcknowledgement) {
    ASSERT_TRUE(test::open_bus(impl));
    chip->fail_next(1);
    std::uint8_t burst[6];
    EXPECT_FALSE(impl.readLen_raw(0x08, burst, 6));
    // The descriptor is still usable after the failed transfer: the same read passes without a new
    // open.
    EXPECT_TRUE(impl.readLen_raw(0x08, burst, 6));
}

}  // namespace
}  // namespace tarsio
