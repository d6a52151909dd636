#include "sleep.hpp"

#include <cerrno>
#include <ctime>

namespace tarsio {

void sleep_for(std::chrono::nanoseconds duration) noexcept {
    if (duration.count() <= 0) return;
    timespec deadline{};
    if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
    const auto total = deadline.tv_nsec + duration.count();
    deadline.tv_sec += static_cast<time_t>(total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    // Sleeping to an absolute deadline resumes for exactly the remaining time
    // after a signal handler ran.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace tarsio
