// Retrying transfers, the reconnect procedure and the failure counters.
#include <iterator>
#include <string_view>

#include "bus/chip_id.hpp"
#include "device/impl.hpp"
#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {
namespace {

using Impl = BNO055::Impl;
using Counter = std::uint32_t Impl::*;

struct RetryMessages {
    std::string_view retrying;
    std::string_view gave_up;
};

constexpr RetryMessages WRITE8_MESSAGES{"I2C/UART write failed, retrying...",
                                        "I2C/UART write failed permanently"};
constexpr RetryMessages READ8_MESSAGES{"I2C/UART read failed, retrying...",
                                       "I2C/UART read failed permanently"};
constexpr RetryMessages WRITELEN_MESSAGES{"I2C/UART writeLen failed, retrying...",
                                          "I2C/UART writeLen failed permanently"};

// A restore that a reconnect did not finish is finished before an operation
// may report success again; false when it fails once more.
bool finish_restore(Impl& impl) {
    if (!impl.restore_pending) return true;
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    return !impl.restore_pending || impl.reconnect();
}

// The pattern of the single-register operations and the offsets write:
// `retries` attempts 5 ms apart, then a reconnect and one last attempt.
// The lock covers one attempt; logging and sleeping happen without it.
template <typename Attempt>
bool retry_then_reconnect(Impl& impl, int retries, Counter counter, const RetryMessages& messages,
                          Attempt attempt) {
    if (impl.closed) return impl.closedTransfer();
    if (!finish_restore(impl)) {
        {
            std::lock_guard<std::mutex> lock(impl.bus_mutex);
            ++(impl.*counter);
        }
        impl.fail(ErrorCode::Transfer, messages.gave_up);
        return false;
    }
    for (int i = 0; i < retries; ++i) {
        {
            std::lock_guard<std::mutex> lock(impl.bus_mutex);
            if (impl.open_i2c() && attempt()) return true;
            ++(impl.*counter);
        }
        impl.log(LogLevel::Warning, messages.retrying);
        sleep_for(wait::RETRY_PAUSE);
    }
    {
        std::lock_guard<std::mutex> lock(impl.bus_mutex);
        if (impl.reconnect() && attempt()) return true;
        ++(impl.*counter);
    }
    impl.fail(ErrorCode::Transfer, messages.gave_up);
    return false;
}

bool write_all(Impl& impl, const RegisterWrite* first, const RegisterWrite* last) {
    for (const RegisterWrite* step = first; step != last; ++step) {
        if (!impl.write8_raw(step->reg, step->value)) return false;
        sleep_for(step->wait);
    }
    return true;
}

// A chip that answers nothing at all may have hung; its reset pin, where
// one is wired, boots it again.
template <typename ReadId>
bool reset_through_pin(Impl& impl, ReadId read_id, std::uint8_t& id) {
    if (!impl.pulseResetLine()) return false;
    sleep_for(wait::AFTER_RESET);
    return poll_chip_id(wait::BOOT_TRIES, wait::BOOT_BUDGET, read_id, id);
}

}  // namespace

bool Impl::write8(std::uint8_t reg, std::uint8_t value, int retries) {
    return retry_then_reconnect(*this, retries, &Impl::write_failures, WRITE8_MESSAGES,
                                [&] { return write8_raw(reg, value); });
}

bool Impl::read8(std::uint8_t reg, std::uint8_t& value, int retries) {
    return retry_then_reconnect(*this, retries, &Impl::read_failures, READ8_MESSAGES,
                                [&] { return read8_attempt(reg, value); });
}

bool Impl::writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len, int retries) {
    return retry_then_reconnect(*this, retries, &Impl::write_failures, WRITELEN_MESSAGES,
                                [&] { return writeLen_raw(reg, data, len); });
}

// Multi-byte reads never reconnect: a persistent failure costs one reopen
// and the frame is dropped, which keeps periodic bursts cheap.
// While a restore is pending no frame is taken: it would come from a chip
// whose configuration is not known. The readings' mode check finishes the
// restore, once a second at most.
bool Impl::readLen(std::uint8_t reg, std::uint8_t* buf, std::uint8_t len, int retries) {
    if (closed) return closedTransfer();
    if (restore_pending) {
        bool dropped = false;
        {
            std::lock_guard<std::mutex> lock(bus_mutex);  // waits out a reconnect under way
            dropped = restore_pending;
            if (dropped) ++read_failures;
        }
        if (dropped) {
            log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
            noteFailure(ErrorCode::Transfer, "I2C/UART readLen drop (frame skipped): the chip's configuration is being restored");
            return false;
        }
    }
    std::chrono::microseconds pause = wait::READ_PAUSE_STEP;
    for (int i = 0; i < retries; ++i) {
        {
            std::lock_guard<std::mutex> lock(bus_mutex);
            if (open_i2c() && readLen_attempt(reg, buf, len)) return true;
            ++read_failures;
        }
        sleep_for(pause);
        pause += wait::READ_PAUSE_STEP;
    }
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        close_bus();
        if (open_i2c() && readLen_attempt(reg, buf, len)) return true;
        ++read_failures;
    }
    log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
    noteFailure(ErrorCode::Transfer, "I2C/UART readLen drop (frame skipped)");
    return false;
}

// Until it has written the whole cached configuration back, the chip's
// configuration counts as unknown (restore_pending).
bool Impl::reconnect() {
    ++reconnect_attempts;
    restore_pending = true;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    close_bus();
    sleep_for(wait::RECONNECT_SETTLE);
    if (!open_i2c()) return false;

    std::uint8_t id = 0;
    const auto read_id = [this](std::uint8_t& byte) { return read8_raw(reg::CHIP_ID, byte); };
    if (!poll_chip_id(wait::DETECT_TRIES, wait::DETECT_BUDGET, read_id, id) && !reset_through_pin(*this, read_id, id)) {
        fail(ErrorCode::NotDetected, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    if (!write8_raw(reg::SYS_TRIGGER, val::TRIGGER_RESET)) return false;
    sleep_for(wait::AFTER_RESET);
    if (!poll_chip_id(wait::BOOT_TRIES, wait::BOOT_BUDGET, read_id, id)) {
        fail(ErrorCode::NoBoot, "Reconnection failed: BNO055 did not boot after reset");
        return false;
    }
    sleep_for(wait::AFTER_BOOT);

    // The chip came back at its reset values: write the cached configuration.
    const RegisterWrite before_offsets[] = {
        {"PWR_MODE", reg::PWR_MODE, val::POWER_NORMAL, wait::AFTER_CONFIG_WRITE},
        {"PAGE_ID", reg::PAGE_ID, val::PAGE_0, std::chrono::milliseconds{0}},
        {"SYS_TRIGGER", reg::SYS_TRIGGER, ext_crystal ? val::TRIGGER_EXT_CRYSTAL : val::TRIGGER_INT_OSCILLATOR,
         wait::AFTER_CONFIG_WRITE},
        {"UNIT_SEL", reg::UNIT_SEL, unit_sel, wait::AFTER_CONFIG_WRITE},
        {"OPR_MODE", reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::Config), wait::RESTORE_CONFIG_MODE},
        {"AXIS_MAP_CONFIG", reg::AXIS_MAP_CONFIG, axis_remap, wait::AFTER_CONFIG_WRITE},
        {"AXIS_MAP_SIGN", reg::AXIS_MAP_SIGN, axis_sign, wait::AFTER_CONFIG_WRITE},
    };
    if (!write_all(*this, std::begin(before_offsets), std::end(before_offsets))) return false;
    if (offsets_valid) {
        if (!writeLen_raw(reg::OFFSETS, cached_offsets.data(), val::OFFSETS_LEN)) return false;
        sleep_for(wait::AFTER_CONFIG_WRITE);
    }
    if (amg_sensor_config && !write_all(*this, std::begin(AMG_SENSOR_CONFIG), std::end(AMG_SENSOR_CONFIG))) {
        return false;
    }
    if (!write8_raw(reg::OPR_MODE, static_cast<std::uint8_t>(current_mode.load()))) return false;
    sleep_for(wait::RESTORE_OPERATING_MODE);

    restore_pending = false;
    known_mode = static_cast<std::uint8_t>(current_mode.load());
    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

Diagnostics BNO055::getDiagnostics() const {
    std::lock_guard<std::mutex> lock(impl_->bus_mutex);
    return Diagnostics{impl_->write_failures, impl_->read_failures, impl_->reconnect_attempts};
}

}  // namespace tarsio
