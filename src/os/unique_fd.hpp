// A file descriptor with exactly one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

namespace tarsio {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    // Closing on an error path has nothing left to report; callers that care
    // about the result call close() themselves.
    ~UniqueFd() { close(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now; true when the descriptor was open and closed cleanly.
    bool close() {
        if (fd_ < 0) return false;
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    int fd_;
};

}  // namespace tarsio
