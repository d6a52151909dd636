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
    // Byte k of every read is 7 * k.
    bool readLen(std::uint8_t, std::uint8_t* buffer, std::uint8_t len) override {
        for (std::uint8_t i = 0; i < len; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
        return true;
    }
};

}  // namespace tarsio::test
