// Lazy opening and the single-attempt primitives, dispatched to the device's bus.
#include "bus/bus.hpp"

#include <unistd.h>

namespace tarsio {
namespace {

// A caller transport wins over use_uart; otherwise serial line or i2c-dev.
const BusOps& bus_of(const BNO055::Impl& impl) {
    if (impl.transport) return transport_bus;
    if (impl.use_uart) return serial_bus;
    return i2c_bus;
}

}  // namespace

void close_descriptor(BNO055::Impl& impl) {
    // Linux releases the descriptor even when close reports an error, so
    // there is nothing to retry; the bus counts as closed either way.
    static_cast<void>(::close(impl.fd));
}

bool BNO055::Impl::open_i2c() {
    if (fd >= 0) return true;
    const bool opened = bus_of(*this).open(*this);
    if (opened) busOpened();
    return opened;
}

void BNO055::Impl::close_bus() {
    if (fd < 0) return;
    bus_of(*this).close(*this);
    fd = -1;
}

bool BNO055::Impl::read8_raw(std::uint8_t reg, std::uint8_t& value) {
    if (fd < 0) return false;
    return bus_of(*this).read8(*this, reg, value);
}

bool BNO055::Impl::write8_raw(std::uint8_t reg, std::uint8_t value) {
    if (fd < 0) return false;
    return bus_of(*this).write8(*this, reg, value);
}

bool BNO055::Impl::writeLen_raw(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) {
    if (fd < 0) return false;
    return bus_of(*this).writeLen(*this, reg, data, len);
}

bool BNO055::Impl::readLen_raw(std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    if (fd < 0) return false;
    return bus_of(*this).readLen(*this, reg, buf, len);
}

}  // namespace tarsio
