// The 45 output bytes a simulated sample gives, as the chip lays them out
// from ACC_DATA on: for tests that compare what the driver delivers with
// what the chip held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarsio/sim/chip.hpp"

namespace tarsio::test {

inline std::array<std::uint8_t, 45> burst_of(const sim::Sample& s) {
    std::array<std::uint8_t, 45> bytes{};
    std::size_t at = 0;
    const auto put = [&](const std::int16_t* values, int count) {
        for (int i = 0; i < count; ++i) {
            const auto v = static_cast<std::uint16_t>(values[i]);
            bytes[at++] = static_cast<std::uint8_t>(v & 0xFF);
            bytes[at++] = static_cast<std::uint8_t>(v >> 8);
        }
    };
    put(s.accel, 3);
    put(s.mag, 3);
    put(s.gyro, 3);
    put(s.euler, 3);
    put(s.quat, 4);
    put(s.linear_accel, 3);
    put(s.gravity, 3);
    bytes[at] = static_cast<std::uint8_t>(s.temp);
    return bytes;
}

}  // namespace tarsio::test
