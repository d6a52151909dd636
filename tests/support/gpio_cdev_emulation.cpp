/*
 * Answers open, ioctl and close calls on emulated GPIO chips from one table of state behind one
 * mutex. An open yields a placeholder descriptor for the chip, a line request on it yields the
 * read end of a pipe, and raise_edge writes event records into the other end. Values driven on
 * output lines are kept as a history, and a rise from low to high can reset a simulated chip. The
 * static helpers take no lock and rely on the public function that calls them to hold it.
 */
#include "gpio_cdev_emulation.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace tarsio::test::gpio_cdev {
namespace {

// Stored under the read end, which is the descriptor the driver gets; close_hook closes both ends.
struct HeldLine {
    int chip;
    unsigned line;
    int writer;  // the pipe end that events are written to
    bool output;
};

using LineId = std::pair<int, unsigned>;

// Hooks may run before any constructor, and at exit after destructors:
// the state is made on first use and never destroyed.
struct State {
    std::mutex mutex;
    std::vector<Chip> chips;
    std::set<std::pair<int, unsigned>> busy;
    std::map<int, int> chip_fds;      // descriptor -> chip number
    std::map<int, HeldLine> line_fds;  // reader descriptor -> line
    std::vector<Request> requests;
    std::map<LineId, std::vector<bool>> driven;           // every value an output line took
    std::map<LineId, std::function<void()>> reset_wires;  // called when the line is released high
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

// Emulated descriptors open now, read without the lock by every hooked call.
std::atomic<int> emulated_fds{0};
// Lets open_hook turn calls away without the lock, and without creating the state, while no chip
// is set.
std::atomic<bool> any_chips{false};

// RTLD_NEXT skips the hooked close. Going through the hook again from close_hook would lock the
// mutex a second time on the same thread.
int real_close(int fd) { return reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"))(fd); }

int fail(int error) {
    errno = error;
    return -1;
}

// The pointer goes into the chips vector, so it is good only while the caller holds the mutex. The
// sizeof counts the terminating NUL, hence the - 1: "/dev/gpiochip4" leaves "4", while
// "/dev/gpiochip" and "/dev/gpiochip4x" match nothing.
const Chip* chip_at(const char* path) {
    static const char PREFIX[] = "/dev/gpiochip";
    if (path == nullptr || std::strncmp(path, PREFIX, sizeof PREFIX - 1) != 0) return nullptr;
    const char* digits = path + sizeof PREFIX - 1;
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return nullptr;
    const int number = std::atoi(digits);
    for (const Chip& chip : state().chips) {
        if (chip.number == number) return &chip;
    }
    return nullptr;
}

const Chip* chip_numbered(int number) {
    for (const Chip& chip : state().chips) {
        if (chip.number == number) return &chip;
    }
    return nullptr;
}

int chip_info(const Chip& chip, gpiochip_info* info) {
    std::memset(info, 0, sizeof *info);
    std::snprintf(info->name, sizeof info->name, "gpiochip%d", chip.number);
    std::snprintf(info->label, sizeof info->label, "%s", chip.label.c_str());
    info->lines = chip.lines;
    return 0;
}

// Bit 0 is enough because request_line accepts requests for exactly one line. Without an
// output-values attribute the line starts low.
bool initial_value(const gpio_v2_line_config& config) {
    for (unsigned i = 0; i < config.num_attrs; ++i) {
        if (config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (config.attrs[i].mask & 1) != 0) {
            return (config.attrs[i].attr.values & 1) != 0;
        }
    }
    return false;
}

// A value driven on a requested output line; a low-to-high change of a line
// wired to a chip's reset pin ends the pulse.
int drive(const HeldLine& line, const gpio_v2_line_values* values) {
    State& s = state();
    if (!line.output) return fail(EPERM);
    // A mask without bit 0 addresses no line of this request: it succeeds and records nothing.
    if ((values->mask & 1) == 0) return 0;
    std::vector<bool>& history = s.driven[{line.chip, line.line}];
    const bool high = (values->bits & 1) != 0;
    // Must be read before the push below. A line requested low has history {0}; driving 1 makes it
    // {0, 1} and fires the wire, and driving 1 again does not.
    const bool was_low = !history.empty() && !history.back();
    history.push_back(high);
    const auto wire = s.reset_wires.find({line.chip, line.line});
    // Runs with the state mutex held, so a wire must not call back into a function that locks it.
    if (high && was_low && wire != s.reset_wires.end()) wire->second();
    return 0;
}

int request_line(const Chip& chip, gpio_v2_line_request* request) {
    State& s = state();
    if (request->num_lines != 1) return fail(EINVAL);
    const unsigned line = request->offsets[0];
    if (line >= chip.lines) return fail(EINVAL);
    // A line has one holder at a time; it becomes free again when close_hook drops its entry.
    const bool held = std::any_of(s.line_fds.begin(), s.line_fds.end(), [&](const auto& entry) {
        return entry.second.chip == chip.number && entry.second.line == line;
    });
    if (held || s.busy.count({chip.number, line}) != 0) return fail(EBUSY);
    int ends[2];
    // On failure errno is already set by pipe2.
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const bool output = (request->config.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
    s.line_fds[ends[0]] = HeldLine{chip.number, line, ends[1], output};
    // The history is appended to, not restarted, when a line is requested again. This value
    // bypasses drive, so requesting a line high does not count as the end of a reset pulse.
    if (output) s.driven[{chip.number, line}].push_back(initial_value(request->config));
    // One count per line, for the read end only, to match the single decrement in close_hook.
    ++emulated_fds;
    // The consumer field may fill its array without a NUL, so its length is bounded by the array
    // size.
    s.requests.push_back(Request{chip.number, line, request->config.flags,
                                 std::string(request->consumer, ::strnlen(request->consumer, sizeof request->consumer))});
    request->fd = ends[0];
    return 0;
}

}  // namespace

// Descriptors that are still open stay in the tables, so they can be closed later; an ioctl on a
// chip that is gone then gives ENODEV. Busy marks and reset wires are dropped, so set them after
// this call.
void set_chips(const std::vector<Chip>& chips) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().chips = chips;
    state().busy.clear();
    state().requests.clear();
    state().driven.clear();
    state().reset_wires.clear();
    any_chips = !chips.empty();
}

void add_chip(const Chip& chip) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().chips.push_back(chip);
    any_chips = true;
}

void mark_busy(int chip, unsigned line) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().busy.insert({chip, line});
}

void raise_edge(int chip, unsigned line) {
    std::lock_guard<std::mutex> lock(state().mutex);
    static std::uint32_t seqno = 0;
    // With no holder of the line the edge is lost; nothing is queued for a later request.
    for (const auto& entry : state().line_fds) {
        if (entry.second.chip != chip || entry.second.line != line) continue;
        gpio_v2_line_event event{};
        event.id = GPIO_V2_LINE_EVENT_RISING_EDGE;
        event.offset = line;
        event.seqno = event.line_seqno = ++seqno;
        static_cast<void>(::write(entry.second.writer, &event, sizeof event));  // a full pipe drops the edge
    }
}

void wire_interrupt(sim::Chip& source, int chip, unsigned line) {
    source.set_interrupt_listener([chip, line] { raise_edge(chip, line); });
}

void wire_reset(const std::shared_ptr<sim::Chip>& target, int chip, unsigned line) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The state lives until the process ends, so a shared_ptr here would keep the chip alive as
    // well. Once the chip is gone, the wire does nothing.
    state().reset_wires[{chip, line}] = [weak = std::weak_ptr<sim::Chip>(target)] {
        if (const auto chip = weak.lock()) chip->pulse_reset_pin();
    };
}

std::vector<bool> driven_values(int chip, unsigned line) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Uses find because operator[] would add an empty history for a line that was never driven.
    const auto found = state().driven.find({chip, line});
    return found == state().driven.end() ? std::vector<bool>{} : found->second;
}

std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().requests;
}

int lines_held() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<int>(state().line_fds.size());
}

bool open_hook(const char* path, int flags, int& fd) {
    if (!any_chips) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    const Chip* chip = chip_at(path);
    if (chip == nullptr) return false;
    using OpenFn = int (*)(const char*, int, ...);
    // Opening /dev/null reserves a real descriptor number that the kernel gives to nobody else
    // until it is closed. If that open fails, the hook still returns true, so the caller sees the
    // error in fd.
    fd = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"))("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0) {
        state().chip_fds[fd] = chip->number;
        ++emulated_fds;
    }
    return true;
}

bool ioctl_hook(int fd, unsigned long request, void* argument, int& result) {
    // Keeps calls on ordinary descriptors off the mutex while nothing emulated is open.
    if (emulated_fds == 0) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto line = state().line_fds.find(fd);
    if (line != state().line_fds.end()) {
        result = request == GPIO_V2_LINE_SET_VALUES_IOCTL
                     ? drive(line->second, static_cast<const gpio_v2_line_values*>(argument))
                     : fail(ENOTTY);
        return true;
    }
    const auto found = state().chip_fds.find(fd);
    if (found == state().chip_fds.end()) return false;
    const Chip* chip = chip_numbered(found->second);
    if (chip == nullptr) {
        result = fail(ENODEV);
    } else if (request == GPIO_GET_CHIPINFO_IOCTL) {
        result = chip_info(*chip, static_cast<gpiochip_info*>(argument));
    } else if (request == GPIO_V2_GET_LINE_IOCTL) {
        result = request_line(*chip, static_cast<gpio_v2_line_request*>(argument));
    } else {
        result = fail(ENOTTY);
    }
    return true;
}

bool close_hook(int fd, int& result) {
    if (emulated_fds == 0) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    // A chip descriptor is done once erased; otherwise fd must be a line, whose write end is
    // closed too.
    if (s.chip_fds.erase(fd) == 0) {
        const auto line = s.line_fds.find(fd);
        if (line == s.line_fds.end()) return false;
        real_close(line->second.writer);
        s.line_fds.erase(line);
    }
    --emulated_fds;
    // Closed only after its table entry is gone: a freed number can be reused at once by another
    // thread and must not still look emulated.
    result = real_close(fd);
    return true;
}

}  // namespace tarsio::test::gpio_cdev
