// Behaviour of the public value types.
#include "tarsio/bno055.hpp"

namespace tarsio {

bool CalibrationStatus::isFullyCalibrated() const {
    return sys == 3 && gyro == 3 && accel == 3 && mag == 3;
}

IMUError::IMUError(const std::string& message) : std::runtime_error(message) {}

Transport::~Transport() = default;

bool Transport::hardwareReset() { return false; }

}  // namespace tarsio
