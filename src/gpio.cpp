/*
 * Builds paths in the sysfs GPIO tree and writes short texts to its attribute files.
 */
#include "gpio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.hpp"

namespace tarsio::gpio {
namespace {

const std::string ROOT = "/sys/class/gpio";

}  // namespace

std::string export_path() { return ROOT + "/export"; }

std::string unexport_path() { return ROOT + "/unexport"; }

std::string line_path(int pin, std::string_view attribute) {
    return ROOT + "/gpio" + std::to_string(pin) + "/" + std::string(attribute);
}

bool write_attribute(const std::string& path, std::string_view text) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file) return false;
    // The write's result is dropped: true says only that the file could be opened.
    static_cast<void>(::write(file.get(), text.data(), text.size()));
    return true;
}

}  // namespace tarsio::gpio
