// Construction, bring-up, reset, destruction and moves of a device.
#include <cstdio>
#include <iterator>
#include <string>

#include "bus/chip_id.hpp"
#include "device/impl.hpp"
#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {
namespace {

std::string hex_byte(std::uint8_t value) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(value));
    return digits;
}

// The steps of begin after the reset, in order.
constexpr RegisterWrite CONFIGURATION[] = {
    {"PWR_MODE", reg::PWR_MODE, val::POWER_NORMAL, wait::AFTER_CONFIG_WRITE},
    {"PAGE_ID", reg::PAGE_ID, val::PAGE_0, std::chrono::milliseconds{0}},
    {"UNIT_SEL", reg::UNIT_SEL, val::UNITS_SI_RADIANS, wait::AFTER_CONFIG_WRITE},
    {"SYS_TRIGGER", reg::SYS_TRIGGER, val::TRIGGER_INT_OSCILLATOR, wait::AFTER_CONFIG_WRITE},
};

bool report_failed_write(const BNO055::Impl& impl, const char* name) {
    impl.fail(ErrorCode::Transfer, std::string("BNO055 configuration write failed: ") + name);
    return false;
}

bool configure(BNO055::Impl& impl, const RegisterWrite* first, const RegisterWrite* last) {
    for (const RegisterWrite* step = first; step != last; ++step) {
        if (!impl.write8(step->reg, step->value, retries::REGISTER_WRITE)) return report_failed_write(impl, step->name);
        sleep_for(step->wait);
    }
    return true;
}

// One CHIP_ID read, not retried: a poll has tries of its own. Detection
// counts its failed reads; the boot wait does not, as a booting chip is
// silent by design.
bool read_chip_id_once(BNO055::Impl& impl, std::uint8_t& id, bool count_failure) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    if (impl.open_i2c() && impl.read8_raw(reg::CHIP_ID, id)) return true;
    if (count_failure) ++impl.read_failures;
    return false;
}

// Up to 100 polls; a chip that never answered at all gets one reconnect
// (reopen, reset, restore), which polls for it once more. A chip that
// answers with another ID is not one to reconnect to.
bool detect_chip(BNO055::Impl& impl, std::uint8_t& id) {
    bool answered = false;
    const auto read_id = [&](std::uint8_t& byte) {
        const bool ok = read_chip_id_once(impl, byte, true);
        answered = answered || ok;
        return ok;
    };
    if (poll_chip_id(wait::DETECT_TRIES, wait::DETECT_BUDGET, read_id, id)) return true;
    if (answered) return false;
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    return impl.reconnect();
}

bool await_boot(BNO055::Impl& impl) {
    std::uint8_t id = 0;
    const auto read_id = [&](std::uint8_t& byte) { return read_chip_id_once(impl, byte, false); };
    return poll_chip_id(wait::BOOT_TRIES, wait::BOOT_BUDGET, read_id, id);
}

}  // namespace

BNO055::BNO055(std::uint8_t address, std::string_view device) : impl_(std::make_unique<Impl>()) {
    impl_->i2c_address = address;
    impl_->i2c_device = std::string(device);
}

BNO055::BNO055(const UARTConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->use_uart = true;
    impl_->uart_port = config.port;
    impl_->uart_baud = config.baud;
    impl_->uart_timeout = config.timeout;
    impl_->uart_low_latency = config.low_latency;
}

// If allocating the Impl throws, `transport` is still owned by the parameter
// and destroyed with it.
BNO055::BNO055(std::unique_ptr<Transport> transport) : impl_(std::make_unique<Impl>()) {
    impl_->transport = std::move(transport);
}

BNO055::~BNO055() {
    if (impl_) Impl::dispose(std::move(impl_));
}

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this == &other) return *this;
    if (impl_) Impl::dispose(std::move(impl_));
    impl_ = std::move(other.impl_);
    return *this;
}

void BNO055::close() {
    impl_->closeReaders();
    {
        std::lock_guard<std::mutex> lock(impl_->bus_mutex);
        impl_->close_bus();
    }
    // Linux releases the line with its descriptor even when close reports an error.
    static_cast<void>(impl_->reset_line.close());
}

bool BNO055::isClosed() const { return impl_->closed; }

// Detection, software reset, boot wait, configuration and mode. Every
// configuration write must land: one that fails for good fails begin.
bool BNO055::begin(OpMode mode) {
    Impl& impl = *impl_;
    if (impl.refuseClosed()) return false;
    if (refuse_invalid_mode(impl, mode)) return false;
    const ConfigBracket bringing_up(impl);  // the chip resets and boots: other threads' reads wait
    impl.stopWatching();  // until the chip is configured again
    {
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        if (!impl.open_i2c()) return false;
    }
    std::uint8_t id = 0;
    if (!detect_chip(impl, id)) {
        impl.fail(ErrorCode::NotDetected, "BNO055 not detected. Found ID: 0x" + hex_byte(id));
        return false;
    }
    impl.restore_pending = false;  // what follows sets the whole configuration
    if (!impl.setMode(OpMode::Config)) return report_failed_write(impl, "OPR_MODE");
    if (!impl.write8(reg::SYS_TRIGGER, val::TRIGGER_RESET, retries::REGISTER_WRITE)) {
        return report_failed_write(impl, "SYS_TRIGGER");
    }
    sleep_for(wait::AFTER_RESET);
    if (!await_boot(impl)) {
        impl.fail(ErrorCode::NoBoot, "BNO055 did not respond after software reset");
        return false;
    }
    sleep_for(wait::AFTER_BOOT);

    impl.unit_sel = val::UNITS_SI_RADIANS;
    impl.amg_sensor_config = mode == OpMode::AMG;
    if (!configure(impl, std::begin(CONFIGURATION), std::end(CONFIGURATION))) return false;
    if (mode == OpMode::AMG) {
        impl.log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        if (!configure(impl, std::begin(AMG_SENSOR_CONFIG), std::end(AMG_SENSOR_CONFIG))) return false;
    }
    if (!impl.setMode(mode)) return report_failed_write(impl, "OPR_MODE");
    impl.wake_mode = mode;
    sleep_for(wait::AFTER_BEGIN_MODE);
    impl.scheduleModeCheck();
    impl.autoLoadCalibration();
    return true;
}

bool BNO055::reset() {
    if (impl_->refuseClosed()) return false;
    impl_->log(LogLevel::Info, "Performing hardware reset...");
    // The mode the chip wakes into: a suspended chip sits in Config meanwhile.
    return begin(impl_->wake_mode);
}

}  // namespace tarsio
