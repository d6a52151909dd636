// The chip's counts per unit of its outputs (UNIT_SEL 0, as the driver sets
// it), for recovering a sample's counts from its values: the driver's
// conversions are exact, so rounding a value back gives its count.
#pragma once

#include <cmath>

namespace tarsio::counts {

constexpr double PI = 3.14159265358979323846;
constexpr double ACCEL_PER_MS2 = 100.0;
constexpr double MAG_PER_UT = 16.0;
constexpr double ANGLE_PER_RADIAN = 16.0 * 180.0 / PI;  // and per rad/s
constexpr double QUAT_PER_UNIT = 16384.0;

// `value`, a float the driver made from a count, as the double that count
// stands for.
inline double exact(float value, double per_unit) {
    return std::round(static_cast<double>(value) * per_unit) / per_unit;
}

}  // namespace tarsio::counts
