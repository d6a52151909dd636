/*
 * Builds the device on the source the options pick, and for a simulated or replayed chip keeps a
 * hold on it in the board, so that the caller can still ask whether a replay has ended.
 */
#include "board.hpp"

#include <system_error>

#include "tarsio/sim/motions.hpp"
#include "tarsio/sim/recording_file.hpp"
#include "tarsio/sim/transport.hpp"

namespace tarsio::ros2 {
namespace {

std::shared_ptr<sim::Chip> replaying(const Options& options) {
    try {
        return sim::chip_replaying(sim::read_recording(options.replay), options.loop);
    } catch (const std::system_error& error) {
        throw std::runtime_error(options.replay + ": " + error.code().message());
    }  // NotARecording names the file itself
}

}  // namespace

Board open_board(const Options& options) {
    // Simulation wins over a recording, either wins over a serial line, and I2C is what remains.
    if (options.simulated || !options.replay.empty()) {
        Board board{nullptr, options.simulated ? sim::simulated_board(options.motion, options.seed) : replaying(options), options.loop};
        board.chip->set_tracing(false);  // a long run keeps no transfer trace
        board.device = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(board.chip));
        return board;
    }
    if (!options.uart.empty()) {
        BNO055::UARTConfig config;
        config.port = options.uart;
        config.baud = options.baud;
        // With no chip set, replay_ended() stays false on real hardware.
        return {std::make_unique<BNO055>(config), nullptr};
    }
    return {std::make_unique<BNO055>(options.address, options.i2c), nullptr};
}

}  // namespace tarsio::ros2
