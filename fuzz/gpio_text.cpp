// The text of sysfs GPIO attributes as the kernel, or anything mounted in
// its place, may give it: the chips it describes, and the choice among them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/gpio_chips.hpp"
#include "os/gpio_sysfs.hpp"

namespace {

// The next field of the input, up to a NUL byte.
std::string_view next_field(std::string_view& rest) {
    const std::size_t end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return field;
}

}  // namespace

// Input: the wanted chip, then (base, label, ngpio) per chip, NUL-separated,
// each as an attribute's raw contents.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string wanted(next_field(rest));
    std::vector<tarsio::gpio::ChipInfo> chips;
    while (!rest.empty()) {
        const std::string_view base = tarsio::gpio::first_line(next_field(rest));
        const std::string_view label = tarsio::gpio::first_line(next_field(rest));
        const std::string_view ngpio = tarsio::gpio::first_line(next_field(rest));
        const std::string name = "gpiochip" + std::to_string(chips.size());
        if (auto chip = tarsio::gpio::sysfs_chip("/sys/class/gpio/" + name, name, base, label, ngpio)) {
            chips.push_back(*chip);
        }
    }
    const auto chosen = tarsio::gpio::choose_chip(chips, wanted);
    if (chosen && *chosen >= chips.size()) __builtin_trap();
    return 0;
}
