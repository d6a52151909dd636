// The chip's quaternion turned into the world frame ROS uses (REP 103).
#include "enu_rotation.hpp"
#include "tarsio/bno055.hpp"

namespace tarsio {

Quaternion toEnuOrientation(const Quaternion& q) noexcept {
    const auto [w, x, y, z] = enu::rotated(q.w, q.x, q.y, q.z);
    return Quaternion{w, x, y, z};
}

}  // namespace tarsio
