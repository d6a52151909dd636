// Brings up a simulated chip through the installed C++ interface and checks
// that a reading comes back.
#include <cmath>
#include <cstdio>
#include <memory>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/transport.hpp"

int main() {
    tarsio::BNO055 imu(std::make_unique<tarsio::sim::ChipTransport>(tarsio::sim::chip_on_desk()));
    if (!imu.begin(tarsio::OpMode::NDOF)) return 1;
    const auto gravity = imu.getGravityNoexcept();
    if (!gravity) return 1;
    const float g = std::sqrt(gravity->x * gravity->x + gravity->y * gravity->y + gravity->z * gravity->z);
    std::printf("C++ consumer: gravity %.2f m/s^2\n", g);
    return std::fabs(g - 9.81f) < 0.1f ? 0 : 1;
}
