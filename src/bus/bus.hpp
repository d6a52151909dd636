// One table of single-attempt operations per kind of bus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/impl.hpp"

namespace tarsio {

// Multi-register writes on i2c-dev and the serial line are limited to 31 data bytes.
constexpr std::uint8_t MAX_WRITE_LEN = 31;

struct BusOps {
    bool (*open)(BNO055::Impl&);
    void (*close)(BNO055::Impl&);
    bool (*read8)(BNO055::Impl&, std::uint8_t reg, std::uint8_t& value);
    bool (*readLen)(BNO055::Impl&, std::uint8_t reg, std::uint8_t* buf, std::uint8_t len);
    bool (*write8)(BNO055::Impl&, std::uint8_t reg, std::uint8_t value);
    bool (*writeLen)(BNO055::Impl&, std::uint8_t reg, const std::uint8_t* data, std::uint8_t len);
};

// Closes the I2C or serial descriptor held in impl.fd.
void close_descriptor(BNO055::Impl& impl);

extern const BusOps transport_bus;
extern const BusOps serial_bus;
extern const BusOps i2c_bus;

}  // namespace tarsio
