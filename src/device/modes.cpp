// Operating mode, power mode and clock source.
#include <string>

#include "device/impl.hpp"
#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {
namespace {

constexpr std::uint8_t byte_of(OpMode mode) { return static_cast<std::uint8_t>(mode); }

bool valid_mode(OpMode mode) { return byte_of(mode) <= byte_of(OpMode::NDOF); }

}  // namespace

bool refuse_invalid_mode(const BNO055::Impl& impl, OpMode mode) {
    if (valid_mode(mode)) return false;
    impl.fail(ErrorCode::InvalidArgument, "Invalid operating mode: " + std::to_string(byte_of(mode)));
    return true;
}

// The chip is first checked to be in the mode the driver left it in: a
// chip that reset itself, its new mode written over its reset state, would
// otherwise hide its lost configuration from every later check. The cache is
// written next, so a reconnect caused by this very write already restores
// the new mode.
bool BNO055::Impl::setMode(OpMode mode) {
    if (refuseClosed()) return false;
    if (refuse_invalid_mode(*this, mode)) return false;
    const ConfigBracket switching(*this);
    if (watching()) static_cast<void>(checkConfiguration());
    current_mode = mode;
    const bool written = write8(reg::OPR_MODE, byte_of(mode), retries::REGISTER_WRITE);
    known_mode = written ? byte_of(mode) : UNKNOWN_MODE;
    sleep_for(mode == OpMode::Config ? wait::ENTER_CONFIG_MODE : wait::ENTER_OPERATING_MODE);
    return written;
}

// A refused mode changes neither cache; a failed write leaves both at the
// mode asked for, as a reconnect will restore it.
void BNO055::setMode(OpMode mode) {
    // Held across both caches, so that two calls at once cannot leave
    // wake_mode naming the mode the other one set.
    const std::lock_guard<std::recursive_mutex> one_at_a_time(impl_->config_mutex);
    static_cast<void>(impl_->setMode(mode));
    if (impl_->current_mode == mode) impl_->wake_mode = mode;
}

OpMode BNO055::getMode() {
    if (impl_->refuseClosed()) throw IMUError("Failed to get OPR_MODE");
    std::uint8_t value = 0;
    const ReadPass pass(impl_->gate, ReadPass::Wait);
    if (!impl_->read8(reg::OPR_MODE, value, retries::REGISTER_READ)) throw IMUError("Failed to get OPR_MODE");
    impl_->known_mode = static_cast<std::uint8_t>(value & 0x0F);
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    if (impl_->refuseClosed()) return;
    const ConfigBracket bracket(*impl_);
    impl_->setMode(OpMode::Config);
    sleep_for(wait::CONFIG_SETTLE);
    impl_->write8(reg::PWR_MODE, val::POWER_SUSPEND, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
}

void BNO055::enterNormalMode() {
    if (impl_->refuseClosed()) return;
    const ConfigBracket bracket(*impl_);
    impl_->write8(reg::PWR_MODE, val::POWER_NORMAL, retries::REGISTER_WRITE);
    sleep_for(wait::AFTER_CONFIG_WRITE);
    impl_->setMode(impl_->wake_mode);
    sleep_for(wait::AFTER_WAKE_MODE);
}

// A bracket of its own: Config, the clock source, back to the mode before.
void BNO055::setExtCrystalUse(bool use) {
    if (impl_->refuseClosed()) return;
    const ConfigBracket bracket(*impl_);
    impl_->ext_crystal = use;
    const OpMode resume = impl_->current_mode;
    impl_->setMode(OpMode::Config);
    impl_->write8(reg::PAGE_ID, val::PAGE_0, retries::REGISTER_WRITE);
    impl_->write8(reg::SYS_TRIGGER, use ? val::TRIGGER_EXT_CRYSTAL : val::TRIGGER_INT_OSCILLATOR,
                  retries::REGISTER_WRITE);
    impl_->setMode(resume);
}

}  // namespace tarsio
