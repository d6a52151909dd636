// The GPIO character devices (/dev/gpiochipN) through the kernel's v2
// line interface: listing the chips, one line requested for rising-edge
// events, and one line requested as an output.
#pragma once

#include <string>
#include <vector>

#include "os/gpio_chips.hpp"
#include "os/unique_fd.hpp"

namespace tarsio::gpio {

// Every /dev/gpiochipN that opens and describes itself, in number order.
std::vector<ChipInfo> character_devices();

// Requests `line` of the chip at `path` as an input reporting rising edges.
// An empty descriptor with errno set when the chip or the line refuses.
UniqueFd request_rising_edges(const std::string& path, int line);

// Requests `line` of the chip at `path` as an output driven to `high`.
// An empty descriptor with errno set when the chip or the line refuses.
UniqueFd request_output(const std::string& path, int line, bool high);

// Drives a line requested as an output; false with errno set on failure.
bool set_output(int line_fd, bool high);

// Waits up to `timeout_ms` for edge events on a requested line, or for
// `wake_fd` to turn readable (ignored when negative), and consumes all the
// events queued; true when at least one arrived.
bool await_edges(int line_fd, int wake_fd, int timeout_ms);

}  // namespace tarsio::gpio
