/*
 * Takes the blocked signals synchronously on one thread and turns them into a count, `taken_`,
 * that the rest of the program waits on. `run` fetches each signal and hands it to `take`, which
 * either wakes `wait_until` or ends the process through `end_now_`. The mutex guards the count and
 * both flags, `bringing_up_` and `closing_`.
 */
#include "stop_signals.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarsio::ros2 {
namespace {

// How often the signal thread looks whether it should end.
constexpr long POLL_NS = 100 * 1000000L;

std::int64_t monotonic_ns() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) std::abort();  // cannot fail for this clock
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void end_process_now(int status) {
    // `_Exit` does not flush stdio buffers, so output still held there would be lost.
    std::fflush(stdout);
    std::_Exit(status);
}

StopSignals::StopSignals(const sigset_t& signals, EndNow end_now)
    : signals_(signals), end_now_(std::move(end_now)), thread_([this] { run(); }) {}

StopSignals::~StopSignals() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    // The thread sees `closing_` between slices, so an idle one is joined within about 100 ms.
    thread_.join();
}

void StopSignals::bring_up_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    bringing_up_ = false;
}

bool StopSignals::wait_until(std::int64_t deadline_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Tested before the deadline and after every wakeup, so an earlier stop is not missed and
        // a spurious wakeup only waits out the remainder.
        if (taken_ > 0) return true;
        const std::int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0) return false;
        asked_.wait_for(lock, std::chrono::nanoseconds(left));
    }
}

void StopSignals::take(int signal) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++taken_;
    if (taken_ == 1 && !bringing_up_) {
        asked_.notify_all();
        return;
    }
    const bool during_bring_up = taken_ == 1;
    // Released first, because `end_now_` is the caller's function and would otherwise run with the
    // mutex held.
    lock.unlock();
    if (during_bring_up) {
        std::fprintf(stderr, "tarsio-ros2: %s during bring-up: stopped\n", ::strsignal(signal));
        std::printf("published 0 samples\n");
        end_now_(0);
    } else {
        std::fprintf(stderr, "tarsio-ros2: a second %s: stopped without finishing the shutdown\n", ::strsignal(signal));
        end_now_(1);
    }
}

// sigtimedwait in slices, so that the destructor can end the thread.
void StopSignals::run() {
    const timespec slice{0, POLL_NS};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_) return;
        }
        const int signal = ::sigtimedwait(&signals_, nullptr, &slice);
        if (signal > 0) {
            take(signal);
        } else if (errno != EAGAIN && errno != EINTR) {
            // EAGAIN is a slice that ran out and EINTR an interrupted wait; both just go round
            // again.
            std::fprintf(stderr, "tarsio-ros2: waiting for signals: %s\n", std::strerror(errno));
            std::lock_guard<std::mutex> lock(mutex_);
            ++taken_;  // no signal can reach the program any more: stop it now
            asked_.notify_all();
            return;
        }
    }
}

}  // namespace tarsio::ros2
