// What the simulated chip's sensors measure at one moment, in its counts.
#pragma once

#include <array>
#include <cstdint>

namespace tarsio::sim {

/// What the sensors measure, in chip counts (UNIT_SEL 0).
struct Sample {
    std::int16_t accel[3] = {0, 0, 980};  ///< acceleration, 100 counts per m/s²
    std::int16_t mag[3] = {320, -80, -640};  ///< magnetic field, 16 counts per µT
    std::int16_t gyro[3] = {0, 0, 0};  ///< angular rate, 16 counts per °/s
    std::int16_t euler[3] = {0, 0, 0};  ///< chip order: heading, roll, pitch
    std::int16_t quat[4] = {16384, 0, 0, 0};  ///< quaternion w, x, y, z, 2^14 counts per 1
    std::int16_t linear_accel[3] = {0, 0, 0};  ///< acceleration without gravity, 100 counts per m/s²
    std::int16_t gravity[3] = {0, 0, 980};  ///< gravity, 100 counts per m/s²
    std::int8_t temp = 23;  ///< temperature, °C
    std::uint8_t calib_stat = 0x00;  ///< CALIB_STAT: system, gyroscope, accelerometer, magnetometer levels
};

/// The 45 output registers from ACC_DATA (0x08) to TEMP (0x34) holding `s`.
inline std::array<std::uint8_t, 45> output_registers(const Sample& s) {
    std::array<std::uint8_t, 45> out{};
    std::size_t at = 0;
    const auto put = [&](const std::int16_t* values, int count) {
        for (int i = 0; i < count; ++i, at += 2) {
            out[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(values[i]) & 0xFF);
            out[at + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(values[i]) >> 8);
        }
    };
    put(s.accel, 3);
    put(s.mag, 3);
    put(s.gyro, 3);
    put(s.euler, 3);
    put(s.quat, 4);
    put(s.linear_accel, 3);
    put(s.gravity, 3);
    out[at] = static_cast<std::uint8_t>(s.temp);
    return out;
}

}  // namespace tarsio::sim
