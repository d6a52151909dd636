// The Linux sysfs GPIO interface, as the interrupt-driven worker uses it
// where no GPIO character device exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/gpio_chips.hpp"

namespace tarsio::gpio {

std::string export_path();
std::string unexport_path();
// "/sys/class/gpio/gpio<pin>/<attribute>"
std::string line_path(int pin, std::string_view attribute);
// Opens `path` for output, writes `text` and closes it; false when the file
// could not be opened. Whether the write was accepted is not reported: sysfs
// refuses, for instance, to export a line twice, and that is fine.
bool write_attribute(const std::string& path, std::string_view text);

// An attribute's text up to its first newline.
std::string_view first_line(std::string_view text);

// The controller a gpiochipN directory describes, from the text of its base,
// label and ngpio attributes (an unreadable ngpio counts no lines); none when
// base is no number, or when its lines' numbers would not all be ints.
std::optional<ChipInfo> sysfs_chip(std::string path, std::string name, std::string_view base, std::string_view label,
                                   std::string_view ngpio);

// The controllers under /sys/class/gpio (gpiochipN with base, label and
// ngpio); on current kernels their numbers start at 512, not 0.
std::vector<ChipInfo> sysfs_chips();

}  // namespace tarsio::gpio
