#include "device/configuration_watch.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "device/impl.hpp"
#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {
namespace {

// Outputs that never read all zero while the mode gives them: gravity, the
// earth's field and a unit quaternion. All zero, they come from a chip that
// lost its configuration. (A still board's rates are zero: not watched.)
struct Output {
    std::uint8_t reg;
    std::uint8_t len;
    bool ModeOutputs::*given;
};

constexpr Output WATCHED_OUTPUTS[] = {
    {reg::ACC_DATA, 6, &ModeOutputs::accel},
    {reg::MAG_DATA, 6, &ModeOutputs::mag},
    {reg::QUA_DATA, 8, &ModeOutputs::quat},
};

bool all_zero(const std::uint8_t* bytes, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

std::int64_t nanoseconds_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now().time_since_epoch()).count();
}

std::string hex(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(value >> 4) & 0x0F] + digits[value & 0x0F];
}

// OPR_MODE's bit 7 is reserved and reads 0 on every chip, a reset one
// (0x00) included; a host controller's fault can only set it. A read with
// it set was corrupted on the way and is read again, never taken for a reset.
constexpr std::uint8_t MODE_RESERVED_BIT = 0x80;
constexpr int MODE_READS = 3;
constexpr int SILENT_CHECKS_BEFORE_RECONNECT = 2;

bool read_mode_uncorrupted(BNO055::Impl& impl, std::uint8_t& mode) {
    for (int i = 0; i < MODE_READS; ++i) {
        if (!impl.read8_attempt(reg::OPR_MODE, mode)) return false;
        if ((mode & MODE_RESERVED_BIT) == 0) return true;
    }
    return true;
}

// A chip that resets itself boots into Config, so in a bracket, where the
// driver has it in Config, the mode cannot show the loss. UNIT_SEL can,
// wherever the chip's reset value differs from the units the driver set.
// Read twice, so that a bit 7 set on the way (ORI_Android_Windows) is not
// taken for a reset.
std::optional<std::uint8_t> units_lost(BNO055::Impl& impl) {
    std::uint8_t units = 0;
    for (int i = 0; i < 2; ++i) {
        if (!impl.read8_attempt(reg::UNIT_SEL, units) || units == impl.unit_sel) return std::nullopt;
    }
    return units;
}

}  // namespace

bool plausible_sample(OpMode mode, std::uint8_t reg, const std::uint8_t* bytes, std::size_t len) noexcept {
    const ModeOutputs given = modeOutputs(mode);
    for (const Output& output : WATCHED_OUTPUTS) {
        const bool covered = output.reg >= reg && output.reg + output.len <= reg + len;
        if (covered && given.*output.given && all_zero(bytes + (output.reg - reg), output.len)) {
            return false;
        }
    }
    return true;
}

void BNO055::Impl::stopWatching() noexcept { next_mode_check = std::numeric_limits<std::int64_t>::max(); }

bool BNO055::Impl::watching() const noexcept { return next_mode_check != std::numeric_limits<std::int64_t>::max(); }

void BNO055::Impl::scheduleModeCheck() noexcept {
    next_mode_check = nanoseconds_now() + std::chrono::nanoseconds(wait::MODE_CHECK_INTERVAL).count();
}

bool BNO055::Impl::configurationHeld() noexcept {
    if (nanoseconds_now() < next_mode_check) return true;
    return checkConfiguration();
}

// One OPR_MODE read; a mode change or a bracket under way on another thread
// makes the two differ on purpose, so the check waits for the next reading.
bool BNO055::Impl::checkConfiguration() noexcept {
    std::unique_lock<std::recursive_mutex> config(config_mutex, std::try_to_lock);
    if (!config.owns_lock()) return true;
    std::lock_guard<std::mutex> lock(bus_mutex);
    scheduleModeCheck();
    if (restore_pending) return reconnect();
    std::uint8_t mode = 0;
    // A failed read is counted; once, what it means is the reading's
    // business, which meets the same bus next. A chip silent at two checks
    // in a row has hung or gone, and only a reconnect (with its reset line)
    // brings it back: the bursts that meet the same silence never reconnect.
    if (!open_i2c() || !read_mode_uncorrupted(*this, mode)) {
        ++read_failures;
        if (++silent_mode_checks < SILENT_CHECKS_BEFORE_RECONNECT) return true;
        silent_mode_checks = 0;
        return reconnect();
    }
    silent_mode_checks = 0;
    // Corrupted on every read: nothing is known, the next check decides.
    if ((mode & MODE_RESERVED_BIT) != 0) return true;
    const auto expected = static_cast<std::uint8_t>(current_mode.load());
    if ((mode & 0x0F) == expected) {
        const std::optional<std::uint8_t> units =
            expected == static_cast<std::uint8_t>(OpMode::Config) ? units_lost(*this) : std::nullopt;
        if (!units) {
            known_mode = expected;
            return true;
        }
        log(LogLevel::Warning, "BNO055 lost its configuration (UNIT_SEL " + hex(*units) + " instead of " +
                                   hex(unit_sel) + "); restoring it");
    } else {
        log(LogLevel::Warning, "BNO055 lost its configuration (OPR_MODE " + hex(mode) + " instead of " +
                                   hex(expected) + "); restoring it");
    }
    static_cast<void>(reconnect());
    return false;
}

void BNO055::Impl::reportConfigModeRead() noexcept {
    if (known_mode != static_cast<std::uint8_t>(OpMode::Config) || config_mode_reported.exchange(true)) return;
    log(LogLevel::Warning,
        "the chip is in Config mode: its outputs hold no data until a mode is set (begin() or set_mode())");
}

}  // namespace tarsio
