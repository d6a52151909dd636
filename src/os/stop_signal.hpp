// A stop that wakes a sleeping or polling reader at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/unique_fd.hpp"

namespace tarsio {

// Raised once, by any thread; never lowered. A reader sleeps on it through
// the time source (sleep_for in time_source.hpp), or polls its descriptor
// beside the GPIO line's.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise() noexcept;
    bool raised() const noexcept;
    // Waits at most `real` of real time; true once raised.
    bool wait(std::chrono::nanoseconds real) const noexcept;
    // An eventfd that polls readable once raised, made on first use; -1
    // (errno set) when none could be made.
    int descriptor() noexcept;

private:
    void signalDescriptor() noexcept;  // mutex_ held
    mutable std::mutex mutex_;
    mutable std::condition_variable raised_changed_;
    bool raised_ = false;
    UniqueFd event_;
};

}  // namespace tarsio
