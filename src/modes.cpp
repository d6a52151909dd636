// Operating mode, power mode and clock source.
#include "impl.hpp"
#include "registers.hpp"
#include "time_source.hpp"

namespace tarsio {
namespace {

constexpr std::uint8_t byte_of(OpMode mode) { return static_cast<std::uint8_t>(mode); }

}  // namespace

// The cache is written first, so a reconnect caused by this very write
// already restores the new mode.
void BNO055::Impl::setMode(OpMode mode) {
    current_mode = mode;
    write8(reg::OPR_MODE, byte_of(mode), retries::REGISTER_WRITE);
    // The wait is picked by the mode being entered, because going into Config and going into a
    // measuring mode take different times to settle.
    sleep_for(mode == OpMode::Config ? wait::ENTER_CONFIG_MODE : wait::ENTER_OPERATING_MODE);
}

void BNO055::setMode(OpMode mode) { impl_->setMode(mode); }

// Reads the mode from the chip and not from the cache, so it shows what the chip reports now; a
// failed read throws.
OpMode BNO055::getMode() {
    std::uint8_t value = 0;
    if (!impl_->read8(reg::OPR_MODE, value, retries::REGISTER_READ)) throw IMUError("Failed to get OPR_MODE");
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    setMode(OpMode::Config);
    sleep_for(wait::CONFIG_SETTLE);
    impl_->write8(reg::PWR_MODE, val::POWER_SUSPEND, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
}

void BNO055::enterNormalMode() {
    impl_->write8(reg::PWR_MODE, val::POWER_NORMAL, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
    setMode(impl_->current_mode);
    sleep_for(wait::AFTER_WAKE_MODE);
}

void BNO055::setExtCrystalUse(bool use) {
    impl_->ext_crystal = use;
    // Taken before setMode(Config) overwrites the cache; read afterwards it would be Config, and
    // the chip would stay there without measuring.
    const OpMode resume = impl_->current_mode;
    setMode(OpMode::Config);
    // SYS_TRIGGER lives on register page 0, so that page is selected first.
    impl_->write8(reg::PAGE_ID, val::PAGE_0, retries::REGISTER_WRITE);
    impl_->write8(reg::SYS_TRIGGER, use ? val::TRIGGER_EXT_CRYSTAL : val::TRIGGER_INT_OSCILLATOR, retries::REGISTER_WRITE);
    setMode(resume);
}

}  // namespace tarsio
