/*
 * Routes the free functions to the installed TimeSource, which is the real clock until another is
 * put in. The pointer is atomic but not owned, so a source must outlive its use. On the real clock
 * a plain sleep runs to its deadline, while an interruptible one waits on the StopSignal.
 */
#include "os/time_source.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "os/stop_signal.hpp"

namespace tarsio {
namespace {

const RealTime REAL_TIME;
std::atomic<const TimeSource*> installed{&REAL_TIME};

}  // namespace

MonotonicClock::time_point RealTime::now() const noexcept { return MonotonicClock::now(); }

void RealTime::sleep_for(std::chrono::nanoseconds duration) const noexcept {
    if (duration.count() <= 0) return;
    timespec deadline{};
    if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
    // The sum may pass one second: 900000000 + 250000000 carries 1 into tv_sec and leaves
    // 150000000, within the range clock_nanosleep accepts.
    const auto total = deadline.tv_nsec + duration.count();
    deadline.tv_sec += static_cast<time_t>(total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    // Sleeping to an absolute deadline resumes for exactly the remaining time
    // after a signal handler ran.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool TimeSource::interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept {
    if (stop.raised()) return true;
    sleep_for(duration);
    return stop.raised();
}

bool RealTime::interruptible_sleep(std::chrono::nanoseconds duration, const StopSignal& stop) const noexcept {
    return stop.wait(duration);
}

const TimeSource* install_time_source(const TimeSource* source) noexcept {
    // The stored pointer is never null, so callers load and use it unchecked.
    return installed.exchange(source != nullptr ? source : &REAL_TIME);
}

MonotonicClock::time_point monotonic_now() noexcept { return installed.load()->now(); }

void sleep_for(std::chrono::nanoseconds duration) noexcept { installed.load()->sleep_for(duration); }

bool sleep_for(std::chrono::nanoseconds duration, const StopSignal& stop) noexcept {
    return installed.load()->interruptible_sleep(duration, stop);
}

}  // namespace tarsio
