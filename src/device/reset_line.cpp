// The chip's reset input on a GPIO character-device line: held high while
// the device lives, pulsed low by a reconnect that finds the chip silent.
#include <cerrno>
#include <string>

#include "os/gpio_cdev.hpp"
#include "device/impl.hpp"
#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {

// The line is stored only once its request has succeeded, so a call that fails leaves an earlier
// reset line in place.
bool BNO055::setResetLine(std::string_view gpio_chip, int line) {
    if (impl_->refuseClosed()) return false;
    const std::vector<gpio::ChipInfo> chips = gpio::character_devices();
    const std::optional<std::size_t> chosen = gpio::choose_chip(chips, std::string(gpio_chip));
    if (!chosen) {
        impl_->fail(ErrorCode::Gpio, "No GPIO chip named " + std::string(gpio_chip) + " for the reset line");
        return false;
    }
    const std::string where = "GPIO line " + std::to_string(line) + " of " + chips[*chosen].path;
    // Requested with its level already high, since a low level would hold the chip in reset.
    UniqueFd requested = gpio::request_output(chips[*chosen].path, line, true);
    if (!requested) {
        const int error = errno;  // before the message is built
        impl_->fail(ErrorCode::Gpio, "Failed to request " + where + " as the reset line", error);
        return false;
    }
    {
        // The request is made before the lock is taken, so the bus is held up just for the swap.
        std::lock_guard<std::mutex> lock(impl_->bus_mutex);
        impl_->reset_line = std::move(requested);
    }
    impl_->log(LogLevel::Info, "Reset line: " + where + ", held high");
    return true;
}

// True means that both edges were driven. Without a reset line this returns false and reports no
// error, as the line is optional.
bool BNO055::Impl::pulseResetLine() {
    if (!reset_line) return false;
    log(LogLevel::Warning, "BNO055 does not answer: pulsing its reset line");
    if (!gpio::set_output(reset_line.get(), false)) {
        fail(ErrorCode::Gpio, "Failed to drive the reset line low", errno);
        return false;
    }
    // Keeps the line low for the length of the pulse; without it the two level changes would
    // follow each other at once.
    sleep_for(wait::RESET_PULSE);
    if (!gpio::set_output(reset_line.get(), true)) {
        fail(ErrorCode::Gpio, "Failed to release the reset line", errno);
        return false;
    }
    return true;
}

}  // namespace tarsio
