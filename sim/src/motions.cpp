#include "tarsio/sim/motions.hpp"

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

}  // namespace tarsio::sim
