// Brings up a simulated BNO055 on a desk and prints a few readings: the
// library's whole road from begin() to decoded values, with no hardware.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/transport.hpp"

int main() {
    auto chip = tarsio::sim::chip_on_desk();
    tarsio::BNO055 imu(std::make_unique<tarsio::sim::ChipTransport>(chip));
    if (!imu.begin(tarsio::OpMode::NDOF)) {
        std::fprintf(stderr, "simulated chip did not come up\n");
        return 1;
    }
    for (int i = 0; i < 5; ++i) {
        const tarsio::Vector3 accel = imu.getAccelerometer();
        const tarsio::Vector3 degrees = tarsio::toEulerDegrees(imu.getQuaternion());
        const tarsio::CalibrationStatus c = imu.getCalibrationStatus();
        std::printf("heading %6.1f  roll %5.1f  pitch %5.1f deg   accel %5.2f %5.2f %5.2f m/s^2   calibration %u%u%u%u\n",
                    degrees.z, degrees.x, degrees.y, accel.x, accel.y, accel.z, c.sys, c.gyro, c.accel, c.mag);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    chip->fail_next(3);  // the next three transfers fail; the driver recovers
    std::printf("temperature %d C after three failed transfers\n", imu.getTemperature());
    const tarsio::Diagnostics d = imu.getDiagnostics();
    std::printf("diagnostics: %u write, %u read failures, %u reconnects\n", d.write_failures, d.read_failures,
                d.reconnect_attempts);
    return 0;
}
