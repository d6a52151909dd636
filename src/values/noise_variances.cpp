// The chip's documented noise as variances for covariance matrices.
#include <cmath>

#include "tarsio/bno055.hpp"

namespace tarsio {

// Accelerometer 150 µg/√Hz over the 62.5 Hz the fusion modes set, gyroscope
// 0.014 °/s/√Hz over 32 Hz, magnetometer 0.3 µT rms; temperature in 1 °C steps.
NoiseVariances noiseVariances() noexcept {
    constexpr double G = 9.80665;
    constexpr double PI = 3.14159265358979323846;
    const double accel = 150e-6 * G * std::sqrt(62.5);         // m/s²
    const double gyro = 0.014 * std::sqrt(32.0) * PI / 180.0;  // rad/s
    const double mag = 0.3e-6;                                 // T
    const double tilt = std::pow(accel / G, 2);                // rad²
    return NoiseVariances{accel * accel, gyro * gyro, mag * mag, {tilt, tilt, std::pow(mag / 20e-6, 2)}, 1.0 / 12.0};
}

}  // namespace tarsio
