// An emulated i2c-dev node: the C library's open, ioctl, read, write and close
// are interposed, so the driver's real I2C code path reaches a simulated chip
// at a device path of the test's choosing. Linked into a test binary (or
// preloaded into another process), it forwards every other file to the real
// functions.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarsio/sim/chip.hpp"

namespace tarsio::test::i2c_emulation {

// One message of the last I2C_RDWR request, as the kernel would see it.
struct Message {
    std::uint16_t addr;
    std::uint16_t flags;
    std::uint16_t len;
};

// Serves `chip` at `path` as an adapter with one slave at `address`.
void attach(const std::string& path, std::uint8_t address, std::shared_ptr<sim::Chip> chip);
void detach();

// Makes the next `count` opens of the node fail with `error`.
void fail_next_opens(int count, int error = ENOENT);
std::vector<Message> last_transfer();
// Sizes of the plain write calls on the node, in order.
std::vector<std::size_t> write_sizes();
int open_descriptors();

}  // namespace tarsio::test::i2c_emulation
