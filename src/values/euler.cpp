// Quaternion to roll, pitch and heading in degrees, in single precision.
#include <cmath>

#include "tarsio/bno055.hpp"

namespace tarsio {
namespace {

constexpr float HALF_PI = 1.5707964f;
constexpr float PI = 3.1415927f;

float degrees(float radians) { return radians * 180.0f / PI; }

}  // namespace

Vector3 toEulerDegrees(const Quaternion& q) noexcept {
    const float roll = std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
    const float s = 2.0f * (q.w * q.y - q.x * q.z);
    // Clamp at the poles; a NaN fails the comparison and goes through asin.
    const float pitch = std::fabs(s) >= 1.0f ? std::copysign(HALF_PI, s) : std::asin(s);
    const float heading = std::atan2(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
    float heading_degrees = degrees(heading);
    if (heading_degrees < 0.0f) heading_degrees += 360.0f;
    // A tiny negative heading rounds to 360 when wrapped; that is north, 0.
    if (heading_degrees >= 360.0f) heading_degrees = 0.0f;
    return Vector3{degrees(roll), degrees(pitch), heading_degrees};
}

}  // namespace tarsio
