/*
 * Reads and writes the small text files under /sys/class/gpio. Listing the controllers goes from
 * directory entry to attribute text to sysfs_chip, which parses text without touching the
 * filesystem; a controller it refuses is left out and the rest are kept. The path functions only
 * compose strings and do not check that the file exists.
 */
#include "os/gpio_sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <memory>

#include "os/unique_fd.hpp"

namespace tarsio::gpio {
namespace {

const std::string ROOT = "/sys/class/gpio";

// The first line of a sysfs attribute; empty when it cannot be read.
std::string read_attribute(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    char text[64];
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    if (n <= 0) return {};
    return std::string(first_line(std::string_view(text, static_cast<std::size_t>(n))));
}

// A whole decimal number, nothing before or after it.
template <typename Number>
std::optional<Number> number_in(std::string_view text) {
    Number value{};
    // from_chars skips no leading space and stops at the first non-digit, so "512\n" fails the end
    // test below; read_attribute cuts the newline off first.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Without a newline, find gives npos and substr keeps the whole text.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::optional<ChipInfo> sysfs_chip(std::string path, std::string name, std::string_view base, std::string_view label,
                                   std::string_view ngpio) {
    // The sign is tested before INT_MAX - *first is computed, because subtracting a negative base
    // would overflow int.
    const std::optional<int> first = number_in<int>(base);
    const unsigned lines = number_in<unsigned>(ngpio).value_or(0);  // unreadable: a chip of no lines
    // Every line's number, base + offset, must be an int.
    if (!first || *first < 0 || lines > static_cast<unsigned>(INT_MAX - *first)) return std::nullopt;
    return ChipInfo{std::move(path), std::move(name), std::string(label), lines, *first};
}

std::string export_path() { return ROOT + "/export"; }

std::string unexport_path() { return ROOT + "/unexport"; }

std::string line_path(int pin, std::string_view attribute) {
    return ROOT + "/gpio" + std::to_string(pin) + "/" + std::string(attribute);
}

bool write_attribute(const std::string& path, std::string_view text) {
    // There is no O_CREAT, so a missing attribute gives false instead of a new file.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file) return false;
    static_cast<void>(::write(file.get(), text.data(), text.size()));
    return true;
}

std::vector<ChipInfo> sysfs_chips() {
    std::vector<ChipInfo> chips;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(ROOT.c_str()), ::closedir);
    if (!dir) return chips;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Copied because a later readdir may overwrite the entry.
        const std::string name = entry->d_name;
        if (name.rfind("gpiochip", 0) != 0) continue;
        const std::string path = ROOT + "/" + name;
        // The strings read here live until the call ends, which keeps the views valid; sysfs_chip
        // copies the label. An unreadable base arrives empty, parses as no number and drops the
        // chip.
        std::optional<ChipInfo> chip = sysfs_chip(path, name, read_attribute(path + "/base"),
                                                  read_attribute(path + "/label"), read_attribute(path + "/ngpio"));
        if (chip) chips.push_back(std::move(*chip));
    }
    return chips;
}

}  // namespace tarsio::gpio
