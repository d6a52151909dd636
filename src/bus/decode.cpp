/*
 * Turns the chip's output register bytes into scaled floating-point values. Signed 16-bit pairs
 * are joined first, then scaled as vectors or quaternions, and the burst functions find each group
 * by its register's distance from ACC_DATA. They take no length, so the caller must pass a whole
 * burst that starts at that register.
 */
#include "bus/decode.hpp"

#include "bus/registers.hpp"
#include "tarsio/output_registers.hpp"

namespace tarsio::decode {
namespace {

// Byte offset of a register within a burst that starts at ACC_DATA.
constexpr int at(std::uint8_t reg) { return reg - reg::ACC_DATA; }

}  // namespace

// Low byte first: 9c ff is 0xff9c, which the signed cast makes -100.
std::int16_t int16_le(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

Vector3 vector(const std::uint8_t* bytes, float scale) {
    return Vector3{static_cast<float>(int16_le(bytes)) * scale,
                   static_cast<float>(int16_le(bytes + 2)) * scale,
                   static_cast<float>(int16_le(bytes + 4)) * scale};
}

// The chip sends heading first; this order moves it to z, so chip values 1, 2, 3 come out as 2, 3,
// 1.
Vector3 euler(const std::uint8_t* bytes) {
    const Vector3 chip_order = vector(bytes, ANGLE_SCALE);
    return Vector3{chip_order.y, chip_order.z, chip_order.x};
}

Quaternion quaternion(const std::uint8_t* bytes) {
    return Quaternion{static_cast<float>(int16_le(bytes)) * QUATERNION_SCALE,
                      static_cast<float>(int16_le(bytes + 2)) * QUATERNION_SCALE,
                      static_cast<float>(int16_le(bytes + 4)) * QUATERNION_SCALE,
                      static_cast<float>(int16_le(bytes + 6)) * QUATERNION_SCALE};
}

BNO055::RawSensorData raw_burst(const std::uint8_t* bytes) {
    return BNO055::RawSensorData{vector(bytes + at(reg::ACC_DATA), ACCEL_SCALE),
                                 vector(bytes + at(reg::MAG_DATA), MAG_SCALE),
                                 vector(bytes + at(reg::GYR_DATA), ANGLE_SCALE)};
}

// Needs all 45 bytes up to the temperature, the last one; raw_burst alone uses the first 18.
BNO055::AllData all_burst(const std::uint8_t* bytes) {
    const BNO055::RawSensorData raw = raw_burst(bytes);
    BNO055::AllData all;
    all.accel = raw.accel;
    all.mag = raw.mag;
    all.gyro = raw.gyro;
    all.euler = euler(bytes + at(reg::EUL_DATA));
    all.quat = quaternion(bytes + at(reg::QUA_DATA));
    all.linear_accel = vector(bytes + at(reg::LIA_DATA), ACCEL_SCALE);
    all.gravity = vector(bytes + at(reg::GRV_DATA), ACCEL_SCALE);
    // One signed byte, without a scale: 0xfb is -5.
    all.temp = static_cast<std::int8_t>(bytes[at(reg::TEMP)]);
    return all;
}

}  // namespace tarsio::decode

namespace tarsio {

BNO055::AllData allDataOfOutputRegisters(const std::uint8_t* registers) { return decode::all_burst(registers); }

}  // namespace tarsio
