/*
 * Makes a new motion from its name and seed, and a chip that carries it along with its board's
 * sensor errors; an unknown name gives null from both functions.
 */
#include "tarsio/sim/motions.hpp"

#include <utility>

#include "tarsio/sim/calibration_motion.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace tarsio::sim {

std::shared_ptr<Motion> motion_named(std::string_view name, std::uint32_t seed) {
    if (name == "desk") return std::make_shared<DeskMotion>(seed);
    if (name == "hand") return std::make_shared<HandMotion>(seed);
    if (name == "calibration") return std::make_shared<CalibrationMotion>(seed);
    return nullptr;
}

std::shared_ptr<Chip> simulated_board(std::string_view motion, std::uint32_t seed) {
    std::shared_ptr<Motion> moving = motion_named(motion, seed);
    if (!moving) return nullptr;
    auto chip = std::make_shared<Chip>();
    chip->set_motion(std::move(moving));
    // The same seed serves the motion and the errors, so one number fixes both.
    chip->set_sensor_errors(sensor_errors_of_board(seed));
    return chip;
}

}  // namespace tarsio::sim
