// A clock for the simulated chip that moves only when the test steps it, so
// the chip's boot and mode-switch times are checked to the millisecond
// whatever the machine's load.
#pragma once

#include <atomic>
#include <chrono>

#include "tarsio/sim/chip.hpp"

namespace tarsio::test {

class SteppedClock {
public:
    // Drives `chip` from now on; the clock must outlive the chip's use.
    explicit SteppedClock(sim::Chip& chip) {
        chip.set_clock([this] { return start_ + elapsed_.load(); });
    }
    // Sets the time since the clock took over.
    void at(std::chrono::steady_clock::duration elapsed) { elapsed_ = elapsed; }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> elapsed_{std::chrono::steady_clock::duration::zero()};
};

}  // namespace tarsio::test
