/*
 * Reaches GPIO lines through sysfs: it builds attribute paths, writes attributes and lists the
 * controllers found there. A caller writes a line's number to the export path, then sets the
 * attributes under its line path, and unexports it when done.
 */
#include "gpio_sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "unique_fd.hpp"

namespace tarsio::gpio {
namespace {

const std::string ROOT = "/sys/class/gpio";

// The first line of a sysfs attribute; empty when it cannot be read.
std::string read_attribute(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    char text[64];
    // One byte is left unused; the length comes from n, as read adds no terminator.
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    if (n <= 0) return {};
    std::string line(text, static_cast<std::size_t>(n));
    // Without a newline, find gives npos and the whole text is kept.
    return line.substr(0, line.find('\n'));
}

}  // namespace

std::string export_path() { return ROOT + "/export"; }

std::string unexport_path() { return ROOT + "/unexport"; }

std::string line_path(int pin, std::string_view attribute) {
    return ROOT + "/gpio" + std::to_string(pin) + "/" + std::string(attribute);
}

bool write_attribute(const std::string& path, std::string_view text) {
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
        const std::string name = entry->d_name;
        // rfind from position 0 can match only at the start, so "gpiochip512" passes while
        // "gpio17" and "export" do not.
        if (name.rfind("gpiochip", 0) != 0) continue;
        const std::string path = ROOT + "/" + name;
        const std::string base = read_attribute(path + "/base");
        // Line numbers are worked out from the base, so a chip without one is left out; a missing
        // label or ngpio just gives an empty text or 0.
        if (base.empty()) continue;
        chips.push_back(ChipInfo{path, name, read_attribute(path + "/label"),
                                 static_cast<unsigned>(std::strtoul(read_attribute(path + "/ngpio").c_str(), nullptr, 10)),
                                 std::atoi(base.c_str())});
    }
    return chips;
}

}  // namespace tarsio::gpio
