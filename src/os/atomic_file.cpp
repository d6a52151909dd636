#include "os/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string_view>

#include "os/unique_fd.hpp"

namespace tarsio::atomic_file {
namespace {

constexpr mode_t NEW_FILE_MODE = 0644;  // less the umask, applied by open
constexpr mode_t PRIVATE_MODE = 0600;   // until the target's own mode is set
constexpr int MAX_LINK_HOPS = 40;       // the kernel's own limit
constexpr int NAME_TRIES = 100;
constexpr std::string_view TEMPORARY_SUFFIX = ".tarsio-tmp";

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to the first name that is not one.
std::string follow_links(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), link, sizeof link);
        if (n < 0 || static_cast<std::size_t>(n) == sizeof link) return current;
        const std::string destination(link, static_cast<std::size_t>(n));
        current = destination.front() == '/' ? destination : directory_of(current) + "/" + destination;
    }
    return current;
}

struct Target {
    std::string path;
    bool keep_mode = false;  // an existing regular file: its mode carries over
    mode_t mode = 0;
};

// A link to a regular file, or a dangling one, is written through; a link to
// anything else (a device, say) is replaced by a new file. A path that is
// itself a device, a directory or a FIFO is no place for a calibration.
bool choose_target(const std::string& path, Target& target) {
    const std::string resolved = follow_links(path);
    struct stat st {};
    if (::stat(resolved.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            target = Target{resolved, true, st.st_mode & 07777};
            // A file the caller may not write stays as it is, as an open for
            // writing would leave it, though the directory would allow a rename.
            return ::access(resolved.c_str(), W_OK) == 0;
        }
        if (resolved == path) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return false;
        }
        target = Target{path, false, 0};
        return true;
    }
    target = Target{resolved, false, 0};
    return errno == ENOENT;
}

// Short whatever the target's name: a hash of it, then the writer's process
// and a sequence number, so that leftovers can be told apart and found.
std::string temporary_prefix(const std::string& target_name) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : target_name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char text[16];
    std::snprintf(text, sizeof text, ".%08x.", static_cast<unsigned>(hash));
    return text;
}

std::string temporary_name(const std::string& prefix) {
    static std::atomic<unsigned> sequence{0};
    return prefix + std::to_string(::getpid()) + "." + std::to_string(sequence++) + std::string(TEMPORARY_SUFFIX);
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A writer holds a lock on its temporary for as long as it lives, so a
// temporary whose lock can be taken belongs to a writer that was killed.
void remove_leftovers(const std::string& directory, const std::string& prefix) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return;
    const std::string own = prefix + std::to_string(::getpid()) + ".";
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix || !ends_with(name, TEMPORARY_SUFFIX)) continue;
        if (name.substr(0, own.size()) == own) continue;  // this process's own saves in progress
        UniqueFd leftover(::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (leftover && ::flock(leftover.get(), LOCK_EX | LOCK_NB) == 0) {
            static_cast<void>(::unlinkat(::dirfd(dir.get()), entry->d_name, 0));  // gone already is as good
        }
    }
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself survive a power cut. The new file is in place
// either way, so a failure here changes nothing the caller could act on.
void sync_directory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) static_cast<void>(::fsync(dir.get()));
}

UniqueFd create_temporary(const std::string& directory, const std::string& prefix, const Target& target,
                          std::string& path) {
    for (int i = 0; i < NAME_TRIES; ++i) {
        path = directory + "/" + temporary_name(prefix);
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             target.keep_mode ? PRIVATE_MODE : NEW_FILE_MODE));
        if (file) {
            if (::flock(file.get(), LOCK_EX) != 0) {
                const int error = errno;
                static_cast<void>(::unlink(path.c_str()));
                errno = error;
                return UniqueFd();
            }
            return file;
        }
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

}  // namespace

ReplaceResult replace(const std::string& path, const std::uint8_t* data, std::size_t size) {
    Target target;
    if (path.empty()) {
        errno = ENOENT;
        return ReplaceResult::NotOpened;
    }
    if (!choose_target(path, target)) return ReplaceResult::NotOpened;
    const std::string directory = directory_of(target.path);
    const std::string prefix = temporary_prefix(name_of(target.path));
    remove_leftovers(directory, prefix);
    errno = 0;

    std::string temporary;
    UniqueFd file = create_temporary(directory, prefix, target, temporary);
    if (!file) return ReplaceResult::NotOpened;
    // The lock is held through the rename, so no other saver takes this
    // temporary for a leftover.
    const bool written = (!target.keep_mode || ::fchmod(file.get(), target.mode) == 0) &&
                         write_all(file.get(), data, size) && ::fsync(file.get()) == 0 &&
                         ::rename(temporary.c_str(), target.path.c_str()) == 0;
    if (!written) {
        const int error = errno;
        static_cast<void>(::unlink(temporary.c_str()));  // best effort: it holds nothing of value
        errno = error;
        return ReplaceResult::NotWritten;
    }
    // After a successful fsync a failing close cannot lose the data.
    static_cast<void>(file.close());
    sync_directory(directory);
    return ReplaceResult::Replaced;
}

ReadResult read_regular(const std::string& path, std::uint8_t* data, std::size_t size, std::size_t& got) {
    got = 0;
    // Looked at before opening, so that no device is ever opened; checked
    // again on what was opened, in case the name changed in between.
    struct stat st {};
    if (path.empty()) {
        errno = ENOENT;
        return ReadResult::NotOpened;
    }
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ReadResult::NotRegular;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return ReadResult::NotOpened;
    if (::fstat(file.get(), &st) != 0) return ReadResult::NotOpened;
    if (!S_ISREG(st.st_mode)) return ReadResult::NotRegular;
    while (got < size) {
        const ssize_t n = ::read(file.get(), data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or an error: what arrived is all there is
        got += static_cast<std::size_t>(n);
    }
    return ReadResult::Read;
}

}  // namespace tarsio::atomic_file
