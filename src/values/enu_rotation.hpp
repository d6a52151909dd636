// The chip's quaternion q turns its world (x magnetic north, y west, z up)
// into the board. Its conjugate turns the board into that world, and a
// quarter turn about z takes that world into east, north, up (REP 103):
// Rz(90°) q*. In the precision of the caller's numbers.
#pragma once

#include <array>

namespace tarsio::enu {

// w, x, y, z of Rz(90°) q*.
template <typename T>
std::array<T, 4> rotated(T w, T x, T y, T z) {
    const T half_sqrt2 = static_cast<T>(0.70710678118654752440);
    return {half_sqrt2 * (w + z), half_sqrt2 * (y - x), -half_sqrt2 * (x + y), half_sqrt2 * (w - z)};
}

}  // namespace tarsio::enu
