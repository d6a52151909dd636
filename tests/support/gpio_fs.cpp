// Serves an imitation of the sysfs GPIO directory through FUSE, mounted in a mount namespace of
// this process. mount_in_private_namespace sets up the mounts and starts a detached thread that
// runs the FUSE loop; the kernel's requests arrive there in the fs_ callbacks. Those callbacks and
// the test-side functions share one state behind one mutex, and parse turns a path into a node
// with the lock already held. A raised edge marks the open value files of a line as pending and
// wakes their pollers, and a read clears the mark.
#define FUSE_USE_VERSION 31
#include "gpio_fs.hpp"

#include <fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarsio::test::gpio_fs {
namespace {

const char* const MOUNT_POINT = "/sys/class/gpio";

// One open value file.
struct ValueFile {
    // Each open has its own pending flag, so two readers of one line both see an edge. The poll
    // handle is owned here and is null when no poll is registered.
    int pin;
    bool pending;  // an event not yet consumed by a read
    fuse_pollhandle* handle;
};

// The state of a freshly exported line. fs_read adds the newline to these texts.
struct Line {
    std::string direction = "in";
    std::string edge = "none";
    char value = '0';
};

// The FUSE loop serves requests until the process ends, so the state it uses
// is never destroyed (no static destructor may race with it at exit).
struct State {
    std::mutex mutex;
    // Empty once the mount has succeeded.
    std::string reason = "not mounted";
    std::map<int, Line> lines;
    std::set<int> refused;
    std::map<std::uint64_t, ValueFile> value_files;
    // Starts at 1 because fs_open gives handle 0 to files other than value files, so 0 never finds
    // an entry in value_files.
    std::uint64_t next_handle = 1;
    std::vector<std::pair<std::string, std::string>> write_log;
    // One controller, as gpiochip<base>/{base,label,ngpio}; none by default.
    int chip_base = -1;
    std::string chip_label;
    int chip_lines = 0;
};

State& state() {
    static State* const instance = new State;
    return *instance;
}

enum class Node { Root, Export, Unexport, LineDir, Direction, Edge, Value, ChipDir, ChipBase, ChipLabel, ChipLines, None };

// "/gpiochip512" and its attributes, when that controller is set.
Node parse_chip(const std::string& p) {
    const std::string dir = "/gpiochip" + std::to_string(state().chip_base);
    if (state().chip_base < 0 || p.rfind(dir, 0) != 0) return Node::None;
    // The prefix test alone would let a longer number through: with base 51, "/gpiochip512" leaves
    // "2", which matches no attribute below and ends as None.
    const std::string rest = p.substr(dir.size());
    if (rest.empty()) return Node::ChipDir;
    if (rest == "/base") return Node::ChipBase;
    if (rest == "/label") return Node::ChipLabel;
    if (rest == "/ngpio") return Node::ChipLines;
    return Node::None;
}

// Splits "/gpio17/value" into (Value, 17); only exported lines exist.
Node parse(const char* path, int& pin) {
    const std::string p(path);
    if (p == "/") return Node::Root;
    if (p == "/export") return Node::Export;
    if (p == "/unexport") return Node::Unexport;
    // Has to come before the "/gpio" test, which controller paths would pass too, only to fail on
    // "chip512" as a line number.
    if (p.rfind("/gpiochip", 0) == 0) return parse_chip(p);
    if (p.rfind("/gpio", 0) != 0) return Node::None;
    const std::string rest = p.substr(5);
    // For "/gpio17/value" rest is "17/value", slash is 2, and number becomes "17". Without a
    // slash, substr takes the whole rest, and the path is the line's directory.
    const auto slash = rest.find('/');
    const std::string number = rest.substr(0, slash);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return Node::None;
    pin = std::stoi(number);
    // The callbacks parse the path on each call, so a file still open after its line was
    // unexported reads as ENOENT.
    if (state().lines.count(pin) == 0) return Node::None;
    if (slash == std::string::npos) return Node::LineDir;
    const std::string attribute = rest.substr(slash + 1);
    if (attribute == "direction") return Node::Direction;
    if (attribute == "edge") return Node::Edge;
    if (attribute == "value") return Node::Value;
    return Node::None;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::lock_guard<std::mutex> lock(state().mutex);
    std::memset(st, 0, sizeof *st);
    int pin = -1;
    switch (parse(path, pin)) {
        case Node::Root:
        case Node::LineDir:
        case Node::ChipDir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case Node::None: return -ENOENT;
        default:
            st->st_mode = S_IFREG | 0644;
            st->st_nlink = 1;
            st->st_size = 4096;  // sysfs attributes report a page
            return 0;
    }
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int pin = -1;
    const Node node = parse(path, pin);
    // Offset 0 tells FUSE that the whole listing is delivered in one call.
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    if (node == Node::Root) {
        fill(buffer, "export", nullptr, 0, FUSE_FILL_DIR_PLUS);
        fill(buffer, "unexport", nullptr, 0, FUSE_FILL_DIR_PLUS);
        for (const auto& entry : state().lines) {
            fill(buffer, ("gpio" + std::to_string(entry.first)).c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
        }
        if (state().chip_base >= 0) {
            fill(buffer, ("gpiochip" + std::to_string(state().chip_base)).c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
        }
    } else if (node == Node::LineDir) {
        for (const char* name : {"direction", "edge", "value"}) fill(buffer, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
    } else if (node == Node::ChipDir) {
        for (const char* name : {"base", "label", "ngpio"}) fill(buffer, name, nullptr, 0, FUSE_FILL_DIR_PLUS);
    } else {
        return -ENOTDIR;
    }
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int pin = -1;
    const Node node = parse(path, pin);
    if (node == Node::None) return -ENOENT;
    fi->direct_io = 1;  // every read reaches us, as on sysfs
    fi->fh = 0;
    if (node == Node::Value) {
        // Handles are not reused, so a late release cannot hit a newer open file.
        fi->fh = state().next_handle++;
        // sysfs reports an event until the file has been read once.
        state().value_files[fi->fh] = ValueFile{pin, true, nullptr};
    }
    return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Looks up the handle, not the path, because the line may have been unexported while the file
    // was open.
    const auto it = state().value_files.find(fi->fh);
    if (it != state().value_files.end()) {
        if (it->second.handle != nullptr) fuse_pollhandle_destroy(it->second.handle);
        state().value_files.erase(it);
    }
    return 0;
}

int fs_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int pin = -1;
    std::string content;
    switch (parse(path, pin)) {
        case Node::Direction: content = state().lines[pin].direction + "\n"; break;
        case Node::Edge: content = state().lines[pin].edge + "\n"; break;
        case Node::ChipBase: content = std::to_string(state().chip_base) + "\n"; break;
        case Node::ChipLabel: content = state().chip_label + "\n"; break;
        case Node::ChipLines: content = std::to_string(state().chip_lines) + "\n"; break;
        case Node::Value: {
            content = std::string(1, state().lines[pin].value) + "\n";
            // Consumes the event for this open file only; others on the same line stay pending
            // until they are read.
            const auto it = state().value_files.find(fi->fh);
            if (it != state().value_files.end()) it->second.pending = false;
            break;
        }
        case Node::None: return -ENOENT;
        default: return -EIO;
    }
    // Returning 0 is how the reader learns of the end, as the size from fs_getattr is only
    // nominal. For "1\n", a read at offset 0 gives 2 bytes and one at offset 2 gives 0.
    if (offset >= static_cast<off_t>(content.size())) return 0;
    const size_t n = std::min(size, content.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, content.data() + offset, n);
    return static_cast<int>(n);
}

// Accepts the trailing newline that echo sends: std::stoi stops there, so "17\n" gives 17. Empty
// text or any other character, a minus sign included, gives -1, which is never an exported line.
int parse_pin(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos) return -1;
    return std::stoi(text);
}

int fs_write(const char* path, const char* data, size_t size, off_t, fuse_file_info*) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const std::string text(data, size);
    // Logged before any check, so rejected writes appear as well. The leading slash is cut:
    // "/gpio17/edge" is logged as "gpio17/edge".
    state().write_log.emplace_back(std::string(path).substr(1), text);
    int pin = -1;
    switch (parse(path, pin)) {
        case Node::Export: {
            const int line = parse_pin(text);
            // A malformed number and a refused line both give EINVAL, while a line already
            // exported gives EBUSY.
            if (line < 0 || state().refused.count(line) != 0) return -EINVAL;
            if (state().lines.count(line) != 0) return -EBUSY;
            state().lines[line] = Line{};
            return static_cast<int>(size);
        }
        case Node::Unexport: {
            const int line = parse_pin(text);
            // Settings are lost with the entry, so a new export starts from the defaults. Open
            // value files keep their entries until released, but raise_edge no longer reaches them
            // while the line is unexported.
            if (state().lines.erase(line) == 0) return -EINVAL;
            return static_cast<int>(size);
        }
        // Stored as written, without checking the text. Returning the full size tells the writer
        // that nothing is left to send.
        case Node::Direction: state().lines[pin].direction = text; return static_cast<int>(size);
        case Node::Edge: state().lines[pin].edge = text; return static_cast<int>(size);
        case Node::Value: return -EPERM;  // an input line
        default: return -ENOENT;
    }
}

// Writers open with O_TRUNC.
int fs_truncate(const char* path, off_t, fuse_file_info*) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int pin = -1;
    // The stored text is left alone, since the write that follows replaces it whole.
    return parse(path, pin) == Node::None ? -ENOENT : 0;
}

// A handle passed in belongs to this callback, so each path must either store it or destroy it. A
// null handle only asks for the current events.
int fs_poll(const char*, fuse_file_info* fi, fuse_pollhandle* handle, unsigned* revents) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto it = state().value_files.find(fi->fh);
    if (it == state().value_files.end()) {
        if (handle != nullptr) fuse_pollhandle_destroy(handle);
        *revents = POLLIN;
        return 0;
    }
    if (handle != nullptr) {
        // Only the newest handle is kept per open file; the replaced one has to be destroyed here
        // or it would leak.
        if (it->second.handle != nullptr) fuse_pollhandle_destroy(it->second.handle);
        it->second.handle = handle;
    }
    *revents = it->second.pending ? (POLLPRI | POLLERR) : 0;
    return 0;
}

// Takes the result of a system call straight away, while errno still belongs to that call.
bool mount_step(int result, const char* what) {
    if (result == 0) return true;
    state().reason = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

// A negative base hides the controller from lookups and from the root listing.
void set_controller(int base, const std::string& label, int lines) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().chip_base = base;
    state().chip_label = label;
    state().chip_lines = lines;
}

std::string mount_in_private_namespace() {
    static fuse_operations operations{};
    operations.getattr = fs_getattr;
    operations.readdir = fs_readdir;
    operations.open = fs_open;
    operations.release = fs_release;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.truncate = fs_truncate;
    operations.poll = fs_poll;

    // unshare moves only the calling thread into the new namespace, and threads started later
    // inherit it. A thread already running would keep seeing the real /sys.
    if (!mount_step(::unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS) (needs root)")) return state().reason;
    // Where / is a shared mount, the mounts below would otherwise propagate to the rest of the
    // system.
    if (!mount_step(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "making / private")) return state().reason;
    // Directories cannot be created in sysfs, so a tmpfs covers /sys/class and makes room for the
    // mount point. It hides the other device classes from this process.
    if (!mount_step(::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755"), "tmpfs over /sys/class")) return state().reason;
    if (!mount_step(::mkdir(MOUNT_POINT, 0755), "mkdir /sys/class/gpio")) return state().reason;
    char name[] = "tarsio-gpio";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    // Freed before the result is checked, so that both outcomes release the arguments.
    fuse_opt_free_args(&args);
    if (fs == nullptr) return state().reason = "fuse_new failed";
    if (fuse_mount(fs, MOUNT_POINT) != 0) {
        fuse_destroy(fs);
        return state().reason = "cannot mount FUSE at /sys/class/gpio (needs /dev/fuse)";
    }
    // Serves requests for the rest of the process; the namespace dies with it.
    std::thread([fs] { fuse_loop(fs); }).detach();
    // An empty reason means success to the caller.
    state().reason.clear();
    return state().reason;
}

const std::string& unavailable_reason() { return state().reason; }

// Hands out a copy, because the FUSE thread may append to the log as soon as the lock is released.
std::vector<std::pair<std::string, std::string>> writes() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().write_log;
}

void clear_writes() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().write_log.clear();
}

bool exported(int pin) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().lines.count(pin) != 0;
}

// Affects later exports only: a line that is already exported stays, and refusals last for the
// rest of the process.
void refuse_export(int pin) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().refused.insert(pin);
}

void raise_edge(int pin) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto line = state().lines.find(pin);
    if (line == state().lines.end()) return;
    // The value stays '1' until the line is exported anew. The configured edge text is not
    // consulted.
    line->second.value = '1';
    for (auto& entry : state().value_files) {
        ValueFile& file = entry.second;
        if (file.pin != pin) continue;
        // The woken poller asks fs_poll again and gets its events from this flag, so a
        // notification without it would report nothing.
        file.pending = true;
        if (file.handle != nullptr) {
            fuse_notify_poll(file.handle);
            // A handle serves for one notification; the next poll brings a new one.
            fuse_pollhandle_destroy(file.handle);
            file.handle = nullptr;
        }
    }
}

// Counts open value files with a registered handle. A handle stays after its poll has returned,
// until an edge, a newer poll or the release of the file removes it.
int pollers(int pin) {
    std::lock_guard<std::mutex> lock(state().mutex);
    int n = 0;
    for (const auto& entry : state().value_files) n += entry.second.pin == pin && entry.second.handle != nullptr ? 1 : 0;
    return n;
}

}  // namespace tarsio::test::gpio_fs
