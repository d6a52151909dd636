// Waiting, in real time, for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tarsio::test {

// Polls `condition` every 2 ms; false if it still fails after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tarsio::test
