/*
 * Passes bus calls straight to a simulated chip and turns each Outcome into the bool a caller of a
 * bus expects. A write fails only on NoResponse, while a read succeeds only on Ok.
 */
#include "tarsio/sim/transport.hpp"

namespace tarsio::sim {

ChipTransport::ChipTransport(std::shared_ptr<Chip> chip) : chip_(std::move(chip)) {}

bool ChipTransport::open() { return chip_->open_bus(); }

void ChipTransport::close() { chip_->close_bus(); }

// A power cycle stands in for the reset line; it yields no result here, so the answer is true.
bool ChipTransport::hardwareReset() {
    chip_->power_cycle();
    return true;
}

// An ignored write is still acknowledged on the bus, as on I2C.
bool ChipTransport::write8(std::uint8_t reg, std::uint8_t value) {
    return chip_->write(reg, &value, 1) != Outcome::NoResponse;
}

bool ChipTransport::writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) {
    return chip_->write(reg, data, len) != Outcome::NoResponse;
}

bool ChipTransport::read8(std::uint8_t reg, std::uint8_t& value) {
    return chip_->read(reg, &value, 1) == Outcome::Ok;
}

bool ChipTransport::readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) {
    return chip_->read(reg, buffer, len) == Outcome::Ok;
}

}  // namespace tarsio::sim
