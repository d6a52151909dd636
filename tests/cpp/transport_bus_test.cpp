// The caller-transport bus: opening, closing and the single-attempt primitives.
#include <gtest/gtest.h>

#include <vector>

#include "device/impl.hpp"
#include "tarsio/sim/transport.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

using Strings = std::vector<std::string>;

// Drives the driver's internals directly over a simulated chip. The test and the transport share
// that chip, so a test can inject faults and read the trace while impl uses it.
struct TransportBus : testing::Test {
    TransportBus() { impl.transport = std::make_unique<sim::ChipTransport>(chip); }
    Strings events() const { return test::all_events(chip->trace()); }

    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>();
    BNO055::Impl impl;
};

TEST_F(TransportBus, OpenMarksTheDescriptorAndCloseUsesTheTransport) {
    ASSERT_TRUE(impl.open_i2c());
    // A transport has no file descriptor, so 999 only marks the bus as open; -1 means closed.
    EXPECT_EQ(impl.fd, 999);
    EXPECT_TRUE(impl.open_i2c());  // already open: no second open
    impl.close_bus();
    EXPECT_EQ(impl.fd, -1);
    impl.close_bus();  // closed: the transport is not called again
    EXPECT_EQ(events(), (Strings{"open", "close"}));
}

TEST_F(TransportBus, TransportWinsOverTheSerialFlag) {
    impl.use_uart = true;
    ASSERT_TRUE(impl.open_i2c());
    std::uint8_t id = 0;
    EXPECT_TRUE(impl.read8_raw(0x00, id));
    // 0xA0 is the simulated chip's ID, so the read went through the transport although the serial
    // flag is set.
    EXPECT_EQ(id, 0xA0);
}

TEST_F(TransportBus, FailedOpenLeavesBusClosedAndNextAttemptOpensAgain) {
    chip->set_bus_openable(false);
    EXPECT_FALSE(impl.open_i2c());
    // The mark must stay clear after a failure, or the next call would take the bus for open and
    // return true without trying.
    EXPECT_EQ(impl.fd, -1);
    chip->set_bus_openable(true);
    EXPECT_TRUE(impl.open_i2c());
    EXPECT_EQ(impl.fd, 999);
    EXPECT_EQ(events(), (Strings{"open!", "open"}));
}

TEST_F(TransportBus, PrimitivesOnAClosedBusFailWithoutOpening) {
    std::uint8_t byte = 0;
    std::uint8_t block[4] = {};
    EXPECT_FALSE(impl.read8_raw(0x00, byte));
    EXPECT_FALSE(impl.write8_raw(0x3D, 0x0C));
    EXPECT_FALSE(impl.writeLen_raw(0x55, block, 4));
    EXPECT_FALSE(impl.readLen_raw(0x08, block, 4));
    EXPECT_EQ(impl.fd, -1);
    // The empty trace shows that the calls gave up before reaching the transport.
    EXPECT_TRUE(events().empty());
}

TEST_F(TransportBus, PrimitivesPassRegisterAndDataThroughUnchanged) {
    ASSERT_TRUE(impl.open_i2c());
    std::vector<std::uint8_t> long_block(40, 0x11);
    EXPECT_TRUE(impl.write8_raw(0x3D, 0x00));
    // Register 0x55 takes writes only in Config mode, hence the mode write before it. The trace
    // records this block by its length, as [40].
    EXPECT_TRUE(impl.writeLen_raw(0x55, long_block.data(), 40));  // no length limit on a transport
    std::uint8_t mode = 0xFF;
    EXPECT_TRUE(impl.read8_raw(0x3D, mode));
    EXPECT_EQ(mode, 0x00);
    std::uint8_t block[6] = {};
    EXPECT_TRUE(impl.readLen_raw(0x08, block, 6));
    EXPECT_EQ(events(), (Strings{"open", "W3D=00", "W55=[40]", "R3D", "R08"}));
}

TEST_F(TransportBus, FailedTransportCallsAreFailedAttemptsAndCountNothing) {
    ASSERT_TRUE(impl.open_i2c());
    // One failure for each call below. A primitive that retried would use up both in the read, and
    // the write would then succeed.
    chip->fail_next(2);
    std::uint8_t byte = 0;
    EXPECT_FALSE(impl.read8_raw(0x00, byte));
    EXPECT_FALSE(impl.write8_raw(0x3D, 0x00));
    EXPECT_EQ(impl.read_failures + impl.write_failures + impl.reconnect_attempts, 0u);
}

}  // namespace
}  // namespace tarsio
