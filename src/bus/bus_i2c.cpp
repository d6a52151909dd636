// The Linux i2c-dev character device as the bus.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "bus/bus.hpp"

namespace tarsio {

static_assert(I2C_SLAVE == 0x0703, "i2c-dev slave selection request");
static_assert(I2C_RDWR == 0x0707, "i2c-dev combined transfer request");
static_assert(I2C_M_RD == 0x0001, "i2c read message flag");
// The kernel ABI the combined transfer relies on: 12 and 8 bytes on 32-bit ARM.
static_assert(sizeof(i2c_msg) == (sizeof(void*) == 4 ? 12 : 16), "struct i2c_msg layout");
// Three 16-bit fields put len at 4 and end at 6; pointer alignment then puts buf at 8 on both
// 32-bit and 64-bit systems.
static_assert(offsetof(i2c_msg, len) == 4 && offsetof(i2c_msg, buf) == 8,
              "struct i2c_msg field offsets");
static_assert(sizeof(i2c_rdwr_ioctl_data) == 2 * sizeof(void*), "I2C_RDWR argument layout");

namespace {

// Leaves fd at a valid descriptor on success and negative on failure, which is how open_i2c and
// the raw primitives tell an open bus from a closed one.
bool open(BNO055::Impl& impl) {
    impl.fd = ::open(impl.i2c_device.c_str(), O_RDWR | O_CLOEXEC);
    if (impl.fd < 0) {
        // Saved at once, since building the message and reporting it may change errno.
        const int error = errno;
        impl.fail(ErrorCode::BusOpen, "Failed to open I2C device: " + impl.i2c_device, error);
        if (error == EACCES) {
            impl.log(LogLevel::Info,
                     "I2C device nodes usually belong to the group i2c: add the user to it (sudo usermod -aG i2c "
                     "$USER) and log in again.");
        }
        return false;
    }
    if (::ioctl(impl.fd, I2C_SLAVE, static_cast<unsigned long>(impl.i2c_address)) < 0) {
        impl.fail(ErrorCode::BusAddress, "Failed to set I2C slave address");
        // With fd left at its old value, the next open_i2c would return true without selecting the
        // address.
        close_descriptor(impl);
        impl.fd = -1;
        return false;
    }
    return true;
}

// One I2C_RDWR transaction: write the register number, repeated start, read.
bool readLen(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    // Both messages go out as one transfer, so no other user of the adapter can move the chip's
    // register pointer between them. Each carries the address itself and does not depend on
    // I2C_SLAVE.
    i2c_msg messages[2] = {
        {impl.i2c_address, 0, 1, &reg},
        {impl.i2c_address, I2C_M_RD, len, buf},
    };
    i2c_rdwr_ioctl_data transfer{messages, 2};
    // On success the request returns the number of messages done, not 0.
    return ::ioctl(impl.fd, I2C_RDWR, &transfer) >= 0;
}

bool read8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t& value) {
    return readLen(impl, reg, &value, 1);
}

// Writes go to the slave selected at open, as one plain write call.
bool write_frame(const BNO055::Impl& impl, const std::uint8_t* frame, std::size_t size) {
    // A short count is a failure just as -1 is: part of the frame did not go out.
    return ::write(impl.fd, frame, size) == static_cast<ssize_t>(size);
}

bool write8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t frame[2] = {reg, value};
    return write_frame(impl, frame, sizeof frame);
}

bool writeLen(BNO055::Impl& impl, std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) {
    // Checked before the copy: frame has room for the register number and 31 data bytes.
    if (len > MAX_WRITE_LEN) return false;
    std::uint8_t frame[MAX_WRITE_LEN + 1];
    frame[0] = reg;
    // With len 0, data may be null, which memcpy does not allow even for no bytes.
    if (len > 0) std::memcpy(frame + 1, data, len);
    return write_frame(impl, frame, std::size_t{len} + 1);
}

}  // namespace

// Filled by position, so the order must match the members of BusOps.
const BusOps i2c_bus{open, close_descriptor, read8, readLen, write8, writeLen};

}  // namespace tarsio
