// Brings up a simulated BNO055 and prints a few readings: the library's whole
// road from begin() to decoded values, with no hardware attached.
#include <cstdio>
#include <memory>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/transport.hpp"

int main() {
    auto chip = std::make_shared<tarsio::sim::Chip>();
    tarsio::sim::Sample sample;
    sample.euler[0] = 90 * 16;  // heading 90 degrees
    sample.quat[0] = 11585;     // 45 degrees about z: w = cos(22.5°)... close enough to show
    sample.quat[3] = 11585;
    chip->set_sample(sample);

    tarsio::BNO055 imu(std::make_unique<tarsio::sim::ChipTransport>(chip));
    if (!imu.begin(tarsio::OpMode::NDOF)) {
        std::fprintf(stderr, "simulated chip did not come up\n");
        return 1;
    }
    const tarsio::Vector3 accel = imu.getAccelerometer();
    const tarsio::Vector3 euler = imu.getEulerAngles();
    const tarsio::Vector3 degrees = tarsio::toEulerDegrees(imu.getQuaternion());
    std::printf("accel  %.2f %.2f %.2f m/s^2\n", accel.x, accel.y, accel.z);
    std::printf("euler  %.4f %.4f %.4f rad (roll, pitch, heading)\n", euler.x, euler.y, euler.z);
    std::printf("quat   heading %.1f deg\n", degrees.z);
    std::printf("temp   %d C\n", imu.getTemperature());
    const tarsio::Diagnostics d = imu.getDiagnostics();
    std::printf("diagnostics: %u write, %u read failures, %u reconnects\n", d.write_failures,
                d.read_failures, d.reconnect_attempts);
    return 0;
}
