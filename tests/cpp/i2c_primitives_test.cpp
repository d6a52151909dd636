// The i2c-dev primitives' framing, observed on a pipe standing in for the
// device node (the emulated i2c-dev node covers the combined transfer).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "device/impl.hpp"
#include "log_recorder.hpp"

namespace tarsio {
namespace {

struct I2cFraming : testing::Test {
    I2cFraming() {
        // Non-blocking, so that reading the empty pipe returns at once with an error; a blocking
        // read would hang the test that expects nothing to have been written.
        EXPECT_EQ(::pipe2(ends, O_NONBLOCK), 0);
        impl.i2c_address = 0x28;
        impl.fd = ends[1];
    }
    ~I2cFraming() override {
        // impl is a member and is destroyed after this body, so it must give up the pipe end
        // first: the fixture closes both ends itself.
        impl.fd = -1;
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // Drains the pipe and returns what was in it, or an empty vector if there was nothing. A pipe
    // keeps no boundaries between writes, so call this after each write whose frame is to be seen
    // alone.
    std::vector<std::uint8_t> written() {
        std::vector<std::uint8_t> bytes(64);
        const ssize_t n = ::read(ends[0], bytes.data(), bytes.size());
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    int ends[2] = {-1, -1};
    BNO055::Impl impl;
};

TEST_F(I2cFraming, SingleWriteIsRegisterThenValueInOneCall) {
    EXPECT_TRUE(impl.write8_raw(0x3D, 0x0C));
    EXPECT_EQ(written(), (std::vector<std::uint8_t>{0x3D, 0x0C}));
}

TEST_F(I2cFraming, MultiWriteOf31BytesIs32BytesAnd32IsRefusedUntouched) {
    std::vector<std::uint8_t> data(32);
    // Values run from 1, so each byte tells its position: behind the register byte, frame[31] is
    // data[30], which is 31.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_TRUE(impl.writeLen_raw(0x55, data.data(), 31));
    const auto frame = written();
    ASSERT_EQ(frame.size(), 32u);
    EXPECT_EQ(frame[0], 0x55);
    EXPECT_EQ(frame[31], 31);
    EXPECT_FALSE(impl.writeLen_raw(0x55, data.data(), 32));
    EXPECT_TRUE(written().empty());
}

TEST_F(I2cFraming, CombinedReadOnANonI2cDescriptorFails) {
    std::uint8_t byte = 0;
    // A pipe does not know the combined-transfer request, so the read fails although the
    // descriptor is open.
    EXPECT_FALSE(impl.read8_raw(0x00, byte));
}

TEST(I2cOpen, MissingNodeLogsPathAndStaysClosed) {
    test::LogRecorder log;
    BNO055::Impl impl;
    impl.setLogger(log.logger());
    impl.i2c_device = "/nonexistent/i2c-3";
    EXPECT_FALSE(impl.open_i2c());
    EXPECT_EQ(impl.fd, -1);
    EXPECT_EQ(log.count("Failed to open I2C device: /nonexistent/i2c-3: No such file or directory"), 1);
}

TEST(I2cOpen, NodeThatRefusesSlaveSelectionIsClosedAgain) {
    test::LogRecorder log;
    BNO055::Impl impl;
    impl.setLogger(log.logger());
    impl.i2c_device = "/dev/null";  // opens, but knows no I2C_SLAVE request
    impl.i2c_address = 0x28;
    EXPECT_FALSE(impl.open_i2c());
    // Repeated to show that the refused descriptor was not kept: the second call opens the node
    // anew and logs the failure again.
    EXPECT_FALSE(impl.open_i2c());
    EXPECT_EQ(impl.fd, -1);
    EXPECT_EQ(log.count("Failed to set I2C slave address"), 2);
}

}  // namespace
}  // namespace tarsio
