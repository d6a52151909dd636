// Polling CHIP_ID until the chip answers as a BNO055.
#pragma once

#include <chrono>
#include <cstdint>

#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {

// Calls read_id(byte) up to `tries` times, 10 ms apart, until a read succeeds
// with 0xA0, and gives up early once `budget` has passed. `last_id` keeps the
// byte of the last successful read.
template <typename ReadId>
bool poll_chip_id(int tries, std::chrono::milliseconds budget, ReadId read_id, std::uint8_t& last_id) {
    const auto give_up = monotonic_now() + budget;
    for (int i = 0; i < tries; ++i) {
        if (i > 0 && monotonic_now() >= give_up) return false;
        std::uint8_t id = 0;
        if (read_id(id)) {
            last_id = id;
            if (id == val::CHIP_ID_BNO055) return true;
        }
        sleep_for(wait::CHIP_ID_POLL);
    }
    return false;
}

}  // namespace tarsio
