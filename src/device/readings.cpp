// Single outputs in their three call styles, and the two bursts.
#include <array>

#include "device/configuration_watch.hpp"
#include "bus/decode.hpp"
#include "device/impl.hpp"
#include "bus/registers.hpp"

namespace tarsio {
namespace {

// One multi-byte read, decoded only when the whole transfer succeeded, its
// bytes could have come from a chip that holds its configuration, and they
// keep the outputs' invariants. The caller holds a pass through the gate.
template <std::size_t N, typename Decode>
auto read_block(BNO055::Impl& impl, std::uint8_t reg, Decode decode) noexcept
    -> std::optional<decltype(decode(static_cast<const std::uint8_t*>(nullptr)))> {
    // Every check from here on ends in an empty result, so callers see one kind of failure
    // whatever its cause.
    if (!impl.configurationHeld()) return std::nullopt;
    impl.reportConfigModeRead();
    // N travels as a single byte below, so a block can be 255 bytes at most.
    std::array<std::uint8_t, N> buffer{};
    if (!impl.readLen(reg, buffer.data(), static_cast<std::uint8_t>(N), retries::BLOCK_READ)) return std::nullopt;
    if (!plausible_sample(impl.current_mode, reg, buffer.data(), N)) {
        // The sample is dropped whatever this check finds, hence the ignored result.
        static_cast<void>(impl.checkConfiguration());
        return std::nullopt;
    }
    // Comes after the plausibility check, so that a sample dropped there is not also counted among
    // the rejected ones.
    if (!impl.keepsInvariants(reg, buffer.data(), N)) return std::nullopt;
    return decode(buffer.data());
}

// A caller's read: after a mode change or bracket under way on another thread.
template <std::size_t N, typename Decode>
auto caller_read(BNO055::Impl& impl, std::uint8_t reg, Decode decode) noexcept {
    using Result = decltype(read_block<N>(impl, reg, decode));
    // Result{} is an empty optional. A closed device is refused before the wait at the gate.
    if (impl.refuseClosed()) return Result{};
    // Held until the return, so it covers the configuration checks as well as the transfer.
    const ReadPass pass(impl.gate, ReadPass::Wait);
    return read_block<N>(impl, reg, decode);
}

// Six bytes carry three 16-bit values, low byte first.
std::optional<Vector3> read_vector(BNO055::Impl& impl, std::uint8_t reg, float scale) noexcept {
    return caller_read<6>(impl, reg, [scale](const std::uint8_t* b) { return decode::vector(b, scale); });
}

// Turns the empty optional into the throwing style. The cause is not in the exception, which
// carries just the message.
template <typename T>
T value_or_throw(const std::optional<T>& result, const char* message) {
    if (!result) throw IMUError(message);
    return *result;
}

}  // namespace

// The optional form does the read, and the other two styles wrap it, so each style costs one read
// and passes the same checks. The remaining outputs follow this pattern.
std::optional<Vector3> BNO055::getAccelerometerNoexcept() noexcept {
    return read_vector(*impl_, reg::ACC_DATA, decode::ACCEL_SCALE);
}
Vector3 BNO055::getAccelerometer() {
    return value_or_throw(getAccelerometerNoexcept(), "Failed to read accelerometer data");
}
// A failed read comes back as a default Vector3, which the caller cannot tell from a genuine
// reading of the same values.
Vector3 BNO055::getAccelerometerOrDefault() noexcept { return getAccelerometerNoexcept().value_or(Vector3{}); }

// Raw x and y must lie within 27200 counts of zero (1700 µT at 16 per µT); on z only -32768 is
// refused.
std::optional<Vector3> BNO055::getMagnetometerNoexcept() noexcept {
    return read_vector(*impl_, reg::MAG_DATA, decode::MAG_SCALE);
}
Vector3 BNO055::getMagnetometer() {
    return value_or_throw(getMagnetometerNoexcept(), "Failed to read magnetometer data");
}
Vector3 BNO055::getMagnetometerOrDefault() noexcept { return getMagnetometerNoexcept().value_or(Vector3{}); }

// Raw values beyond ±32320 counts are refused. A reading of 100 whose high byte gains bit 7
// becomes -32668 and is dropped.
std::optional<Vector3> BNO055::getGyroscopeNoexcept() noexcept {
    return read_vector(*impl_, reg::GYR_DATA, decode::ANGLE_SCALE);
}
Vector3 BNO055::getGyroscope() {
    return value_or_throw(getGyroscopeNoexcept(), "Failed to read gyroscope data");
}
Vector3 BNO055::getGyroscopeOrDefault() noexcept { return getGyroscopeNoexcept().value_or(Vector3{}); }

// The first value, the heading, passes from 0 to 5760 counts (360° at 16 per degree); a negative
// one is refused.
std::optional<Vector3> BNO055::getEulerAnglesNoexcept() noexcept {
    return caller_read<6>(*impl_, reg::EUL_DATA, decode::euler);
}
Vector3 BNO055::getEulerAngles() {
    return value_or_throw(getEulerAnglesNoexcept(), "Failed to read euler angles");
}
Vector3 BNO055::getEulerAnglesOrDefault() noexcept { return getEulerAnglesNoexcept().value_or(Vector3{}); }

// Held to the accelerometer's span, ±7845 counts at 100 per m/s².
std::optional<Vector3> BNO055::getLinearAccelerationNoexcept() noexcept {
    return read_vector(*impl_, reg::LIA_DATA, decode::ACCEL_SCALE);
}
Vector3 BNO055::getLinearAcceleration() {
    return value_or_throw(getLinearAccelerationNoexcept(), "Failed to read linear acceleration data");
}
Vector3 BNO055::getLinearAccelerationOrDefault() noexcept {
    return getLinearAccelerationNoexcept().value_or(Vector3{});
}

// Each axis may reach 1031 counts. In a fusion mode the vector's length must also be 931 to 1031,
// unless all three are zero: (0, 0, 900) passes the first test and fails the second.
std::optional<Vector3> BNO055::getGravityNoexcept() noexcept {
    return read_vector(*impl_, reg::GRV_DATA, decode::ACCEL_SCALE);
}
Vector3 BNO055::getGravity() { return value_or_throw(getGravityNoexcept(), "Failed to read gravity data"); }
Vector3 BNO055::getGravityOrDefault() noexcept { return getGravityNoexcept().value_or(Vector3{}); }

// In a fusion mode the raw length must be within 16 of 16384, or zero: (16300, 0, 0, 0) is
// refused.
std::optional<Quaternion> BNO055::getQuaternionNoexcept() noexcept {
    return caller_read<8>(*impl_, reg::QUA_DATA, decode::quaternion);
}
Quaternion BNO055::getQuaternion() {
    return value_or_throw(getQuaternionNoexcept(), "Failed to read quaternion data");
}
Quaternion BNO055::getQuaternionOrDefault() noexcept { return getQuaternionNoexcept().value_or(Quaternion{}); }

// Takes the steps of read_block for a single byte, without the plausibility check.
std::optional<std::int8_t> BNO055::getTemperatureNoexcept() noexcept {
    if (impl_->refuseClosed()) return std::nullopt;
    const ReadPass pass(impl_->gate, ReadPass::Wait);
    if (!impl_->configurationHeld()) return std::nullopt;
    std::uint8_t value = 0;
    if (!impl_->read8(reg::TEMP, value, retries::REGISTER_READ)) return std::nullopt;
    // Catches a set bit 7: 25 °C is 0x19, and 0x99 reads as -103, below the limit of -50.
    if (!impl_->keepsInvariants(reg::TEMP, &value, 1)) return std::nullopt;
    return static_cast<std::int8_t>(value);
}
std::int8_t BNO055::getTemperature() {
    return value_or_throw(getTemperatureNoexcept(), "Failed to get temperature");
}
// 0 is also a genuine temperature, so a caller that must notice failures needs one of the other
// two forms.
std::int8_t BNO055::getTemperatureOrDefault() noexcept { return getTemperatureNoexcept().value_or(0); }

// Neither tests for a closed device nor enters the gate; the caller does both first. All outputs
// come from one transfer, and one output out of range drops the whole sample.
std::optional<BNO055::AllData> BNO055::Impl::readAllData() noexcept {
    return read_block<val::ALL_DATA_LEN>(*this, reg::ACC_DATA, decode::all_burst);
}

std::optional<BNO055::RawSensorData> BNO055::Impl::readRawSensorData() noexcept {
    return read_block<val::RAW_DATA_LEN>(*this, reg::ACC_DATA, decode::raw_burst);
}

std::optional<BNO055::AllData> BNO055::Impl::getAllDataNoexcept() noexcept {
    if (refuseClosed()) return std::nullopt;
    const ReadPass pass(gate, ReadPass::Wait);
    return readAllData();
}

// Same order as for the full burst: the closed test, then the gate, then the read, which relies on
// both.
std::optional<BNO055::RawSensorData> BNO055::Impl::getRawSensorDataNoexcept() noexcept {
    if (refuseClosed()) return std::nullopt;
    const ReadPass pass(gate, ReadPass::Wait);
    return readRawSensorData();
}

std::optional<BNO055::AllData> BNO055::getAllDataNoexcept() noexcept { return impl_->getAllDataNoexcept(); }

std::optional<BNO055::RawSensorData> BNO055::getRawSensorDataNoexcept() noexcept {
    return impl_->getRawSensorDataNoexcept();
}

BNO055::RawSensorData BNO055::getRawSensorData() {
    return value_or_throw(getRawSensorDataNoexcept(), "Failed to burst-read raw sensor data");
}

}  // namespace tarsio
