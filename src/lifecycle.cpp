// Construction, bring-up, reset, destruction and moves of a device.
#include <cstdio>
#include <string>

#include "chip_id.hpp"
#include "impl.hpp"
#include "registers.hpp"
#include "time_source.hpp"

namespace tarsio {
namespace {

// Not padded: 0xA0 gives "A0" but 0x0A gives "A". Three characters hold two digits and the
// terminator.
std::string hex_byte(std::uint8_t value) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(value));
    return digits;
}

// AMG mode runs without fusion, so the sensors can run at their highest rates.
void overclock_sensors(BNO055::Impl& impl) {
    impl.log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
    // The sensor settings lie on register page 1, so the page is switched first. begin calls this
    // while the chip is still in Config mode.
    impl.write8(reg::PAGE_ID, val::PAGE_1, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_PAGE1_WRITE);
    impl.write8(reg::ACC_CONFIG, val::ACC_4G_1000HZ_NORMAL, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_PAGE1_WRITE);
    impl.write8(reg::GYR_CONFIG_0, val::GYR_2000DPS_523HZ, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_PAGE1_WRITE);
    impl.write8(reg::GYR_CONFIG_1, val::GYR_NORMAL_POWER, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_PAGE1_WRITE);
    // Back to page 0, which the register accesses after this rely on.
    impl.write8(reg::PAGE_ID, val::PAGE_0, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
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
    // A device that was moved from has no Impl and nothing to shut down.
    if (impl_) impl_->shutdown();
}

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this == &other) return *this;
    // The readers work on the old Impl by reference, so they are stopped and the bus closed before
    // it is replaced.
    if (impl_) impl_->shutdown();
    impl_ = std::move(other.impl_);
    return *this;
}

void BNO055::Impl::shutdown() {
    // The readers are stopped before the lock is taken: the interrupt worker locks bus_mutex
    // itself, and none may still be reading when the bus closes.
    stopAsyncReading();
    stopRawAsyncReading();
    stopInterruptDrivenReading();
    std::lock_guard<std::mutex> lock(bus_mutex);
    close_bus();
}

bool BNO055::begin(OpMode mode) {
    Impl& impl = *impl_;
    {
        // Held just for opening; the register accesses that follow run without this lock.
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        if (!impl.open_i2c()) return false;
    }
    const auto read_id = [&impl](std::uint8_t& id) { return impl.read8(reg::CHIP_ID, id, retries::CHIP_ID_READ); };
    std::uint8_t id = 0;
    // First check that the chip is there at all. On failure `id` is what the log shows.
    if (!poll_chip_id(wait::DETECT_TRIES, read_id, id)) {
        impl.log(LogLevel::Error, "BNO055 not detected. Found ID: 0x" + hex_byte(id));
        return false;
    }
    // The reset and the settings below are made in Config mode; the wanted mode is set only once
    // they are written.
    impl.setMode(OpMode::Config);
    impl.write8(reg::SYS_TRIGGER, val::TRIGGER_RESET, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_RESET);
    // The chip is polled again because it restarts after the reset and does not answer until it
    // has booted.
    if (!poll_chip_id(wait::BOOT_TRIES, read_id, id)) {
        impl.log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    sleep_for(wait::AFTER_BOOT);

    impl.write8(reg::PWR_MODE, val::POWER_NORMAL, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
    impl.write8(reg::PAGE_ID, val::PAGE_0, retries::REGISTER_WRITE);
    // The Impl keeps the units it writes, so its own copy and the register agree.
    impl.unit_sel = val::UNITS_SI_RADIANS;
    impl.write8(reg::UNIT_SEL, impl.unit_sel, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
    impl.write8(reg::SYS_TRIGGER, val::TRIGGER_INT_OSCILLATOR, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
    if (mode == OpMode::AMG) overclock_sensors(impl);
    impl.setMode(mode);
    sleep_for(wait::AFTER_BEGIN_MODE);
    impl.autoLoadCalibration();
    return true;
}

bool BNO055::reset() {
    impl_->log(LogLevel::Info, "Performing hardware reset...");
    // The mode is passed by value, so begin's switch to Config does not lose it: a device in AMG
    // comes back in AMG, sensor rates included.
    return begin(impl_->current_mode);
}

}  // namespace tarsio
