#include "board.hpp"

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

}  // namespace tarsio::ros2
