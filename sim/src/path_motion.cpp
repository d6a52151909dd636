/*
 * Turns a path of orientations over time into noisy chip samples, and puts motions on new chips.
 */
#include "tarsio/sim/path_motion.hpp"

#include <utility>

#include "motion_math.hpp"

namespace tarsio::sim {

PathMotion::PathMotion(Path path, std::uint32_t seed) : path_(path), random_(seed) {}

Sample PathMotion::at(std::chrono::nanoseconds since_boot) {
    const double t = std::chrono::duration<double>(since_boot).count();
    // Each call draws from random_, so the noise depends on the calls made before, not on the time
    // alone.
    return motion::sample_of(motion::board_state(path_, t), random_, noise_);
}

std::shared_ptr<Chip> chip_moved_by(std::shared_ptr<Motion> motion) {
    auto chip = std::make_shared<Chip>();
    chip->set_motion(std::move(motion));
    return chip;
}

}  // namespace tarsio::sim
