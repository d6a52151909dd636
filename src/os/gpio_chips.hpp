// Which GPIO chip carries the header pins, or the one a caller named.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarsio::gpio {

struct ChipInfo {
    std::string path;   // "/dev/gpiochip0", or the chip's sysfs directory
    std::string name;   // "gpiochip0"
    std::string label;  // "pinctrl-bcm2711"
    unsigned lines = 0;
    int base = 0;  // first sysfs GPIO number of the chip (sysfs only)
};

// With `wanted` empty: the chip whose label names the SoC's pin controller
// ("pinctrl-..."), otherwise the one with the most lines, the first listed
// on a tie. Otherwise the chip whose path, name or label is `wanted`.
std::optional<std::size_t> choose_chip(const std::vector<ChipInfo>& chips, const std::string& wanted);

}  // namespace tarsio::gpio
