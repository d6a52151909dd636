// A transport that answers every transfer at once, with fixed bytes, and
// allocates nothing: for measuring the driver's own work.
#pragma once

#include "tarsio/bno055.hpp"

namespace tarsio::test {

class InstantTransport : public Transport {
public:
    bool open() override { return true; }
    void close() override {}
    bool write8(std::uint8_t, std::uint8_t) override { return true; }
    bool writeLen(std::uint8_t, const std::uint8_t*, std::uint8_t) override { return true; }
    bool read8(std::uint8_t, std::uint8_t& value) override {
        value = 0x2A;
        return true;
    }
    // Reads from ACC_DATA (0x08) on see a level board at rest, heading 90°.
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) override {
        for (std::uint8_t i = 0; i < len; ++i) {
            const int at = reg - FIRST_OUTPUT + i;
            buffer[i] = at >= 0 && at < static_cast<int>(sizeof OUTPUTS) ? OUTPUTS[at] : 0;
        }
        return true;
    }

private:
    static constexpr std::uint8_t FIRST_OUTPUT = 0x08;
    // Little-endian counts: accel (3, -2, 981), mag (320, -80, -640), gyro
    // (5, -3, 1), Euler (1440, 0, 0), quaternion (0.7071, 0, 0, 0.7071),
    // linear (3, -2, 0), gravity (0, 0, 981), temperature 24 °C.
    static constexpr std::uint8_t OUTPUTS[45] = {
        0x03, 0x00, 0xFE, 0xFF, 0xD5, 0x03,  // accel
        0x40, 0x01, 0xB0, 0xFF, 0x80, 0xFD,  // mag
        0x05, 0x00, 0xFD, 0xFF, 0x01, 0x00,  // gyro
        0xA0, 0x05, 0x00, 0x00, 0x00, 0x00,  // Euler
        0x41, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x41, 0x2D,  // quaternion
        0x03, 0x00, 0xFE, 0xFF, 0x00, 0x00,  // linear acceleration
        0x00, 0x00, 0x00, 0x00, 0xD5, 0x03,  // gravity
        0x18,                                // temperature
    };
};

}  // namespace tarsio::test
