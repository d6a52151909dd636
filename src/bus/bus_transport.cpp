// A caller's Transport as the bus: every attempt is delegated unchanged.
#include "bus/bus.hpp"

namespace tarsio {
namespace {

bool open(BNO055::Impl& impl) {
    if (!impl.transport->open()) return false;
    impl.fd = TRANSPORT_FD;
    return true;
}

void close(BNO055::Impl& impl) { impl.transport->close(); }

bool read8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t& value) {
    return impl.transport->read8(reg, value);
}

bool readLen(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    return impl.transport->readLen(reg, buf, len);
}

bool write8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t value) {
    return impl.transport->write8(reg, value);
}

// No length limit: the transport frames the data itself.
bool writeLen(BNO055::Impl& impl, std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) {
    return impl.transport->writeLen(reg, data, len);
}

}  // namespace

const BusOps transport_bus{open, close, read8, readLen, write8, writeLen};

}  // namespace tarsio
