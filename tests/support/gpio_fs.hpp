// An emulated sysfs GPIO tree: a small FUSE file system mounted at the real
// /sys/class/gpio inside a private mount namespace, so the driver's GPIO code
// runs unchanged. It records what is written to export, unexport, direction
// and edge, and raises rising edges on a line's value file (POLLPRI) when a
// test or the simulated chip's interrupt line says so.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarsio::test::gpio_fs {

// Must run at the very start of main(), before any thread exists (a mount
// namespace cannot be entered by one thread of many). Returns an empty
// string on success, else why the tree is unavailable (tests then skip).
std::string mount_in_private_namespace();
// Why the tree is unavailable, or empty once it is mounted.
const std::string& unavailable_reason();

// (file relative to /sys/class/gpio, text) of every write, in order.
std::vector<std::pair<std::string, std::string>> writes();
void clear_writes();
bool exported(int pin);
// Lines that refuse to be exported, as a line owned by a kernel driver does.
void refuse_export(int pin);
// A rising edge on the line: its value becomes 1 and pollers wake up.
void raise_edge(int pin);
// Shows one GPIO controller, gpiochip<base> with its label and line count;
// a negative base removes it.
void set_controller(int base, const std::string& label, int lines);
// Number of poll handles currently waiting on the line's value file.
int pollers(int pin);

}  // namespace tarsio::test::gpio_fs
