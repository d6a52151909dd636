/*
 * Keeps a one-way flag that reaches sleepers through a condition variable and pollers through an
 * eventfd. One mutex guards both the flag and the making of the descriptor, so raise() and
 * descriptor() may come in either order.
 */
#include "os/stop_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tarsio {

void StopSignal::raise() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (raised_) return;
    raised_ = true;
    signalDescriptor();
    raised_changed_.notify_all();
}

bool StopSignal::raised() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return raised_;
}

bool StopSignal::wait(std::chrono::nanoseconds real) const noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (real.count() <= 0) return raised_;
    // Bounded below 100 years, so that the deadline cannot overflow.
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365 * 100));
    // The predicate is tested under the lock, so a spurious wakeup goes back to waiting and a
    // timeout returns the flag as it stands.
    return raised_changed_.wait_for(lock, real < limit ? real : limit, [this] { return raised_; });
}

int StopSignal::descriptor() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!event_) {
        event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // An earlier raise() had no descriptor to write to.
        if (event_ && raised_) signalDescriptor();
    }
    return event_.get();
}

// A failed write leaves the counter full, which still polls readable.
void StopSignal::signalDescriptor() noexcept {
    if (!event_) return;
    const std::uint64_t one = 1;
    static_cast<void>(::write(event_.get(), &one, sizeof one));
}

}  // namespace tarsio
