#include "board.hpp"

#include <array>

#include "tarsio/sim/motions.hpp"
#include "tarsio/sim/transport.hpp"

namespace tarsio::ros2 {

std::unique_ptr<BNO055> open_board(const Options& options) {
    if (options.simulated) {
        auto chip = std::make_shared<sim::Chip>();
        chip->set_motion(sim::motion_named(options.motion, options.seed));
        chip->set_tracing(false);  // a long run keeps no transfer trace
        return std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(std::move(chip)));
    }
    if (!options.uart.empty()) {
        BNO055::UARTConfig config;
        config.port = options.uart;
        config.baud = options.baud;
        return std::make_unique<BNO055>(config);
    }
    return std::make_unique<BNO055>(options.address, options.i2c);
}

bool is_fusion_mode(OpMode mode) { return mode >= OpMode::IMUPlus; }

void set_placement(BNO055& device, int placement) {
    constexpr std::array<std::pair<AxisMapConfig, AxisMapSign>, 8> placements = {{
        {AxisMapConfig::P0, AxisMapSign::P0}, {AxisMapConfig::P1, AxisMapSign::P1},
        {AxisMapConfig::P2, AxisMapSign::P2}, {AxisMapConfig::P3, AxisMapSign::P3},
        {AxisMapConfig::P4, AxisMapSign::P4}, {AxisMapConfig::P5, AxisMapSign::P5},
        {AxisMapConfig::P6, AxisMapSign::P6}, {AxisMapConfig::P7, AxisMapSign::P7},
    }};
    const auto& [config, sign] = placements.at(static_cast<std::size_t>(placement));
    device.setAxisRemap(config);
    device.setAxisSign(sign);
}

}  // namespace tarsio::ros2
