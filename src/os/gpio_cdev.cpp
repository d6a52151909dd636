/*
 * Talks to GPIO chips through ioctls on their device nodes. Both request functions go through
 * request_line, which opens the chip, asks for one line and hands back a descriptor for that line
 * alone. The caller owns it and passes it to set_output or await_edges, according to how it was
 * requested. Nothing is kept between calls.
 */
#include "os/gpio_cdev.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarsio::gpio {
namespace {

constexpr int MAX_CHIPS = 64;  // chips are probed by number: /dev needs no listing
constexpr char CONSUMER[] = "tarsio";
// The request leaves the event buffer size at 0, for which the kernel queues 16 events per line,
// so one read can empty the queue.
constexpr std::size_t EVENTS_PER_READ = 16;

// One line of the chip at `path`, requested with `flags`; for an output,
// `high` is its first value.
UniqueFd request_line(const std::string& path, int line, std::uint64_t flags, bool high) {
    // Cast to unsigned, a negative line would become a huge offset; errno is set because callers
    // look there for the reason.
    if (line < 0) {
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd chip(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!chip) return UniqueFd();
    gpio_v2_line_request request{};
    request.offsets[0] = static_cast<__u32>(line);
    request.num_lines = 1;
    request.config.flags = flags;
    // The first level travels with the request, so the line does not start at another one. Bit 0
    // of the mask and values stands for offsets[0].
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        request.config.attrs[0].attr.values = high ? 1 : 0;
        request.config.attrs[0].mask = 1;
    }
    std::memcpy(request.consumer, CONSUMER, sizeof CONSUMER);
    if (::ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0) return UniqueFd();
    // The line's descriptor outlives the chip's, which closes here.
    return UniqueFd(request.fd);
}

}  // namespace

std::vector<ChipInfo> character_devices() {
    std::vector<ChipInfo> chips;
    for (int n = 0; n < MAX_CHIPS; ++n) {
        const std::string path = "/dev/gpiochip" + std::to_string(n);
        UniqueFd chip(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        gpiochip_info info{};
        // Skips instead of stopping, since chip numbers may have gaps.
        if (!chip || ::ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) continue;
        chips.push_back(ChipInfo{path, std::string(info.name, ::strnlen(info.name, sizeof info.name)),
                                 std::string(info.label, ::strnlen(info.label, sizeof info.label)), info.lines, 0});
    }
    return chips;
}

UniqueFd request_rising_edges(const std::string& path, int line) {
    return request_line(path, line, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING, false);
}

UniqueFd request_output(const std::string& path, int line, bool high) {
    return request_line(path, line, GPIO_V2_LINE_FLAG_OUTPUT, high);
}

bool set_output(int line_fd, bool high) {
    gpio_v2_line_values values{};
    values.bits = high ? 1 : 0;
    values.mask = 1;
    return ::ioctl(line_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0;
}

bool await_edges(int line_fd, int wake_fd, int timeout_ms) {
    pollfd ready[] = {{line_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // A timeout, a poll error and a wake without an edge all give false. wake_fd is not read here,
    // so it stays readable until the caller drains it.
    if (::poll(ready, 2, timeout_ms) <= 0 || (ready[0].revents & POLLIN) == 0) return false;
    gpio_v2_line_event events[EVENTS_PER_READ];
    const ssize_t n = ::read(line_fd, events, sizeof events);
    return n >= static_cast<ssize_t>(sizeof events[0]);
}

}  // namespace tarsio::gpio
