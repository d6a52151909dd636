// The chip's quaternion turned into the world frame ROS uses (REP 103).
#include "tarsio/bno055.hpp"

namespace tarsio {

// The chip's quaternion q turns its world (x magnetic north, y west, z up)
// into the board. Its conjugate turns the board into that world, and a
// quarter turn about z takes that world into east, north, up: Rz(90°) q*.
Quaternion toEnuOrientation(const Quaternion& q) noexcept {
    constexpr float HALF_SQRT2 = 0.70710678f;
    return Quaternion{HALF_SQRT2 * (q.w + q.z), HALF_SQRT2 * (q.y - q.x), -HALF_SQRT2 * (q.x + q.y),
                      HALF_SQRT2 * (q.w - q.z)};
}

}  // namespace tarsio
