// The simulated chip behind the driver's Transport interface.
#pragma once

#include <memory>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"

namespace tarsio::sim {

/// A Transport whose every transfer goes to a simulated chip.
class ChipTransport : public Transport {
public:
    /// The bus of `chip`, which it shares with its other fronts.
    explicit ChipTransport(std::shared_ptr<Chip> chip);

    bool open() override;
    void close() override;
    bool hardwareReset() override;
    bool write8(std::uint8_t reg, std::uint8_t value) override;
    bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) override;
    bool read8(std::uint8_t reg, std::uint8_t& value) override;
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) override;

private:
    std::shared_ptr<Chip> chip_;
};

}  // namespace tarsio::sim
