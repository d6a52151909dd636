// Chip bytes to records: one decoder for single reads and bursts.
#pragma once

#include <cstdint>

#include "tarsio/bno055.hpp"

namespace tarsio::decode {

// Scale factors of the chip's outputs with UNIT_SEL 0, per count.
constexpr float ACCEL_SCALE = 0.01f;               // m/s²
constexpr float MAG_SCALE = 0.0625f;               // µT
constexpr float ANGLE_SCALE = 0.0010908308f;       // rad and rad/s: π / (180 × 16)
constexpr float QUATERNION_SCALE = 0.00006103515625f;  // 2^-14

// Little-endian two's-complement value at bytes[0], bytes[1].
std::int16_t int16_le(const std::uint8_t* bytes);

// Three consecutive values, each scaled once.
Vector3 vector(const std::uint8_t* bytes, float scale);
// EUL_DATA holds heading, roll, pitch; the result is (roll, pitch, heading) in radians.
Vector3 euler(const std::uint8_t* bytes);
Quaternion quaternion(const std::uint8_t* bytes);
// Bursts starting at ACC_DATA: 18 and 45 bytes.
BNO055::RawSensorData raw_burst(const std::uint8_t* bytes);
BNO055::AllData all_burst(const std::uint8_t* bytes);

}  // namespace tarsio::decode
