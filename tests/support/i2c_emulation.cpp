/*
 * Replaces open, ioctl, read, write and close for the whole process and sorts each call by path or
 * descriptor. Opening the attached path takes a slot that pairs a real descriptor with a Node;
 * later calls find that slot through node_of and reach the simulated chip under state_mutex. Calls
 * that are not for the node go on to the next definition of the function, in some hooks after an
 * offer to the GPIO device hooks. A test calls attach first, since without a path no open matches.
 */
#include "i2c_emulation.hpp"

#include "gpio_cdev_emulation.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace tarsio::test::i2c_emulation {
namespace {

constexpr int MAX_OPEN = 16;
constexpr int RDWR_MAX_MESSAGES = 42;  // the kernel's I2C_RDWR_IOCTL_MAX_MSGS

// Hooks may run before any constructor: everything here is constant-initialised.
struct Node {
    // Set by I2C_SLAVE; until then plain reads and writes fail, while I2C_RDWR works because each
    // message carries its own address.
    int slave = -1;
    // Reads do not advance it, so two plain reads in a row start at the same register.
    std::uint8_t pointer = 0;  // register pointer for plain reads
};

std::mutex state_mutex;
char node_path[256] = {};
std::uint8_t chip_address = 0;
std::shared_ptr<sim::Chip> chip;
// Descriptor + 1 of each open node (0: free), read without the lock by every
// hooked call; the node's state itself is guarded by state_mutex.
std::atomic<int> node_fds[MAX_OPEN];
Node nodes[MAX_OPEN];
std::atomic<int> open_count{0};
int failing_opens = 0;
int failing_open_error = ENOENT;
// Both logs start as null without running a constructor; attach creates the vectors once and
// nothing deletes them, so users test for null first.
std::vector<Message>* transfer_log = nullptr;
std::vector<std::size_t>* write_log = nullptr;

// RTLD_NEXT searches the objects after this one, so the result is the function behind the hook and
// calling it does not re-enter the hook.
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of a hooked function, looked up once per call site:
// dlsym walks every loaded object, which in a Python process costs
// microseconds per call.
#define TARSIO_NEXT(type, name) ([] {                    \
    static const auto next = emu::real<type>(name);      \
    return next;                                         \
}())

// Exact text comparison: another spelling of the same path, such as a symbolic link, goes to the
// real open.
bool is_node_path(const char* path) {
    return path != nullptr && node_path[0] != '\0' && std::strcmp(path, node_path) == 0;
}

Node* node_of(int fd) {
    if (fd < 0 || open_count.load() == 0) return nullptr;
    for (int i = 0; i < MAX_OPEN; ++i) {
        // Descriptor 7 is stored as 8, which keeps 0 free to mark an empty slot even though 0 is a
        // valid descriptor.
        if (node_fds[i].load() == fd + 1) return &nodes[i];
    }
    return nullptr;
}

int fail(int error) {
    errno = error;
    return -1;
}

// A real descriptor (of /dev/null) stands for the node, so numbers never clash.
int open_node(int flags) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (failing_opens > 0) {
        --failing_opens;
        return fail(failing_open_error);
    }
    if ((flags & O_ACCMODE) != O_RDWR) return fail(EACCES);
    using OpenFn = int (*)(const char*, int, ...);
    const int fd = real<OpenFn>("open")("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) return fd;
    for (int i = 0; i < MAX_OPEN; ++i) {
        if (node_fds[i].load() == 0) {
            // Reset before the descriptor is published, because node_of reads the table without
            // the lock. A reused slot thus starts with no slave address and register 0.
            nodes[i] = Node{};
            node_fds[i].store(fd + 1);
            ++open_count;
            return fd;
        }
    }
    real<int (*)(int)>("close")(fd);
    return fail(EMFILE);
}

bool chip_answers(const Node& node, std::uint16_t addr) {
    return chip && node.slave >= 0 && addr == chip_address;
}

// Runs one I2C_RDWR request message by message, with state_mutex held by node_ioctl. Returns the
// number of messages, as the kernel does.
int transfer(Node& node, i2c_rdwr_ioctl_data* data) {
    if (data == nullptr || data->msgs == nullptr) return fail(EFAULT);
    if (data->nmsgs == 0 || data->nmsgs > RDWR_MAX_MESSAGES) return fail(EINVAL);
    // Logged before anything runs, so a request the chip leaves unanswered is recorded too; one
    // rejected above leaves the previous log in place.
    if (transfer_log) {
        transfer_log->clear();
        for (unsigned i = 0; i < data->nmsgs; ++i) {
            transfer_log->push_back({data->msgs[i].addr, data->msgs[i].flags, data->msgs[i].len});
        }
    }
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg& msg = data->msgs[i];
        // The request stops at the first message without an answer; writes done by earlier
        // messages stay in effect.
        if (!chip || msg.addr != chip_address) return fail(EREMOTEIO);
        sim::Outcome outcome;
        // A register read is two messages: a one-byte write of 0x08 sets the pointer to 8, then a
        // 6-byte read fetches from register 8, and the request returns 2.
        if ((msg.flags & I2C_M_RD) != 0) {
            outcome = chip->read(node.pointer, msg.buf, msg.len);
        } else if (msg.len == 1) {
            node.pointer = msg.buf[0];  // register number before a repeated start
            continue;
        } else {
            // The first byte is the register and the rest is data: a 3-byte message writes 2
            // bytes. An empty message carries no register, so it only checks that the address
            // answers.
            outcome = msg.len == 0 ? sim::Outcome::Ok : chip->write(msg.buf[0], msg.buf + 1, msg.len - 1u);
        }
        // Only NoResponse is a bus error; a write the chip ignores still counts as transferred.
        if (outcome == sim::Outcome::NoResponse) return fail(EREMOTEIO);
    }
    return static_cast<int>(data->nmsgs);
}

int node_ioctl(Node& node, unsigned long request, void* argument) {
    std::lock_guard<std::mutex> lock(state_mutex);
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            const auto address = reinterpret_cast<unsigned long>(argument);
            if (address > 0x7F) return fail(EINVAL);
            // Selecting an address succeeds even if nothing is there; the failure shows at the
            // next read or write.
            node.slave = static_cast<int>(address);
            return 0;
        }
        case I2C_RDWR: return transfer(node, static_cast<i2c_rdwr_ioctl_data*>(argument));
        default: return fail(ENOTTY);
    }
}

ssize_t node_write(Node& node, const void* buffer, std::size_t size) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (write_log) write_log->push_back(size);
    if (!chip_answers(node, static_cast<std::uint16_t>(node.slave))) return fail(EREMOTEIO);
    if (size == 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // A one-byte write only selects the register for a following node_read; longer writes also
    // pass the remaining bytes to the chip.
    node.pointer = bytes[0];
    if (size > 1 && chip->write(bytes[0], bytes + 1, size - 1) == sim::Outcome::NoResponse) return fail(EREMOTEIO);
    return static_cast<ssize_t>(size);
}

ssize_t node_read(Node& node, void* buffer, std::size_t size) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!chip_answers(node, static_cast<std::uint16_t>(node.slave))) return fail(EREMOTEIO);
    if (chip->read(node.pointer, static_cast<std::uint8_t*>(buffer), size) == sim::Outcome::NoResponse) {
        return fail(EREMOTEIO);
    }
    return static_cast<ssize_t>(size);
}

int close_node(Node& node) {
    std::lock_guard<std::mutex> lock(state_mutex);
    const auto index = &node - nodes;
    const int fd = node_fds[index].load() - 1;
    // Freed before the real close: once closed, the number may be handed to another thread's open,
    // and a stale slot would claim that file's calls.
    node_fds[index].store(0);
    --open_count;
    return real<int (*)(int)>("close")(fd);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

void attach(const std::string& path, std::uint8_t address, std::shared_ptr<sim::Chip> new_chip) {
    std::lock_guard<std::mutex> lock(state_mutex);
    // Copies at most 255 bytes, so the zero in the last element stays and the text is always
    // terminated.
    std::strncpy(node_path, path.c_str(), sizeof node_path - 1);
    chip_address = address;
    chip = std::move(new_chip);
    // Clears failures planned earlier, so fail_next_opens has to follow attach.
    failing_opens = 0;
    if (!transfer_log) transfer_log = new std::vector<Message>;
    if (!write_log) write_log = new std::vector<std::size_t>;
    transfer_log->clear();
    write_log->clear();
}

// Nodes still open keep their slots and must still be closed; their transfers fail with EREMOTEIO
// until a chip is attached again.
void detach() {
    std::lock_guard<std::mutex> lock(state_mutex);
    node_path[0] = '\0';
    chip.reset();
}

void fail_next_opens(int count, int error) {
    std::lock_guard<std::mutex> lock(state_mutex);
    failing_opens = count;
    failing_open_error = error;
}

std::vector<Message> last_transfer() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return transfer_log ? *transfer_log : std::vector<Message>{};
}

std::vector<std::size_t> write_sizes() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return write_log ? *write_log : std::vector<std::size_t>{};
}

int open_descriptors() { return open_count.load(); }

}  // namespace tarsio::test::i2c_emulation

// The interposed C library entry points: the i2c-dev node here, and the
// GPIO character devices of gpio_cdev_emulation.cpp.
namespace emu = tarsio::test::i2c_emulation;
namespace cdev = tarsio::test::gpio_cdev;

extern "C" {

// The order decides who gets the path: the node first, then the GPIO devices, whose hook returns
// true when chip_fd holds the result, and last the next definition.
#define TARSIO_OPEN_HOOK(name)                                                        \
    int name(const char* path, int flags, ...) {                                      \
        va_list args;                                                                 \
        va_start(args, flags);                                                        \
        const mode_t mode = emu::mode_argument(flags, args);                          \
        va_end(args);                                                                 \
        if (emu::is_node_path(path)) return emu::open_node(flags);                    \
        int chip_fd = -1;                                                             \
        if (cdev::open_hook(path, flags, chip_fd)) return chip_fd;                    \
        return TARSIO_NEXT(int (*)(const char*, int, ...), #name)(path, flags, mode);   \
    }

TARSIO_OPEN_HOOK(open)
TARSIO_OPEN_HOOK(open64)

#define TARSIO_OPENAT_HOOK(name)                                                           \
    int name(int dirfd, const char* path, int flags, ...) {                                \
        va_list args;                                                                      \
        va_start(args, flags);                                                             \
        const mode_t mode = emu::mode_argument(flags, args);                               \
        va_end(args);                                                                      \
        if (emu::is_node_path(path)) return emu::open_node(flags);                         \
        return TARSIO_NEXT(int (*)(int, const char*, int, ...), #name)(dirfd, path, flags, mode); \
    }

TARSIO_OPENAT_HOOK(openat)
TARSIO_OPENAT_HOOK(openat64)

// The forms that _FORTIFY_SOURCE builds call.
#define TARSIO_CHECKED_OPEN_HOOK(name)                                    \
    int name(const char* path, int flags) {                               \
        if (emu::is_node_path(path)) return emu::open_node(flags);        \
        int chip_fd = -1;                                                 \
        if (cdev::open_hook(path, flags, chip_fd)) return chip_fd;        \
        return TARSIO_NEXT(int (*)(const char*, int), #name)(path, flags);  \
    }

TARSIO_CHECKED_OPEN_HOOK(__open_2)
TARSIO_CHECKED_OPEN_HOOK(__open64_2)

int close(int fd) {
    if (emu::Node* node = emu::node_of(fd)) return emu::close_node(*node);
    int result = 0;
    if (cdev::close_hook(fd, result)) return result;
    return TARSIO_NEXT(int (*)(int), "close")(fd);
}

// 32-bit ARM with 64-bit time_t routes ioctl through __ioctl_time64.
#define TARSIO_IOCTL_HOOK(name)                                                                   \
    int name(int fd, unsigned long request, ...) {                                                \
        va_list args;                                                                             \
        va_start(args, request);                                                                  \
        void* argument = va_arg(args, void*);                                                     \
        va_end(args);                                                                             \
        if (emu::Node* node = emu::node_of(fd)) return emu::node_ioctl(*node, request, argument); \
        int result = 0;                                                                           \
        if (cdev::ioctl_hook(fd, request, argument, result)) return result;                       \
        return TARSIO_NEXT(int (*)(int, unsigned long, ...), #name)(fd, request, argument);         \
    }

TARSIO_IOCTL_HOOK(ioctl)
TARSIO_IOCTL_HOOK(__ioctl_time64)

ssize_t write(int fd, const void* buffer, size_t size) {
    if (emu::Node* node = emu::node_of(fd)) return emu::node_write(*node, buffer, size);
    return TARSIO_NEXT(ssize_t (*)(int, const void*, size_t), "write")(fd, buffer, size);
}

ssize_t read(int fd, void* buffer, size_t size) {
    if (emu::Node* node = emu::node_of(fd)) return emu::node_read(*node, buffer, size);
    return TARSIO_NEXT(ssize_t (*)(int, void*, size_t), "read")(fd, buffer, size);
}

// Fortified builds call this in place of read; without the hook such a read would reach the
// underlying /dev/null and return 0 bytes.
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t buffer_size) {
    if (emu::Node* node = emu::node_of(fd)) return emu::node_read(*node, buffer, size);
    return TARSIO_NEXT(ssize_t (*)(int, void*, size_t, size_t), "__read_chk")(fd, buffer, size, buffer_size);
}

}  // extern "C"
