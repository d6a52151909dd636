// Emulated GPIO character devices: /dev/gpiochipN with the kernel's chip
// information and v2 line requests, each requested line a descriptor that
// polls readable and reads gpio_v2_line_event records, or an output whose
// values are recorded. Reached through the
// C library hooks of the i2c-dev emulation; without chips set here, every
// call goes on to the real device files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarsio/sim/chip.hpp"

namespace tarsio::test::gpio_cdev {

struct Chip {
    int number;  // served as /dev/gpiochip<number>
    std::string label;
    unsigned lines;
};

struct Request {
    int chip;
    unsigned line;
    std::uint64_t flags;
    std::string consumer;
};

// Replaces the emulated chips; an empty list removes them all.
void set_chips(const std::vector<Chip>& chips);
void add_chip(const Chip& chip);
// Requests of this line fail with EBUSY, as for a line a driver holds.
void mark_busy(int chip, unsigned line);
// A rising edge on a requested line: one event record becomes readable.
void raise_edge(int chip, unsigned line);
// Every rising edge of `source`'s interrupt pin becomes one on this line.
void wire_interrupt(sim::Chip& source, int chip, unsigned line);
// A low pulse on this output line (driven low, then high) resets `target`
// through its reset pin.
void wire_reset(const std::shared_ptr<sim::Chip>& target, int chip, unsigned line);
// Every value the output line was driven to, its requested value first.
std::vector<bool> driven_values(int chip, unsigned line);
std::vector<Request> requests();
// Lines requested and not yet released.
int lines_held();

// For the C library hooks: each returns false when the call is not one for
// an emulated chip or line.
bool open_hook(const char* path, int flags, int& fd);
bool ioctl_hook(int fd, unsigned long request, void* argument, int& result);
bool close_hook(int fd, int& result);

}  // namespace tarsio::test::gpio_cdev
