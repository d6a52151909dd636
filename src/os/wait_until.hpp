// Waiting on a condition variable until a predicate holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarsio {

// Timed waits, looped: the untimed wait of GCC 12's libstdc++ carries a
// symbol version (GLIBCXX_3.4.30) newer than the oldest systems the wheels
// serve (manylinux_2_34), while the timed ones are inline over the C library.
template <typename Ready>
void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!changed.wait_for(lock, std::chrono::seconds(1), ready)) {
    }
}

}  // namespace tarsio
