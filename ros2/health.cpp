/*
 * Compares two snapshots of running counters and turns the difference into a level, a message and
 * a table. An interval without samples settles the level alone; otherwise each trouble found goes
 * through add_warning(), and a message still empty after that means there was none. The table is
 * filled in either case.
 */
#include "health.hpp"

#include <cstdio>

namespace tarsio::ros2 {
namespace {

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string levels_of(const CalibrationStatus& c) {
    return "sys " + std::to_string(c.sys) + " gyro " + std::to_string(c.gyro) + " accel " + std::to_string(c.accel) +
           " mag " + std::to_string(c.mag);
}

// Joins warnings as in "3 samples refused; 1 reconnects". It sets Warn whatever the level was,
// which would lower an Error, so it is called only when samples came.
void add_warning(Health& health, const std::string& warning) {
    health.level = Level::Warn;
    health.message += (health.message.empty() ? "" : "; ") + warning;
}

}  // namespace

Health assess(const Counters& before, const Counters& now, double seconds, const std::string& mode,
              double requested_rate_hz) {
    Health health;
    const std::uint64_t samples = now.published - before.published;
    // Unsigned subtraction stays right across one wrap of the 32-bit counter: from 4294967295 to 2
    // gives 3.
    const std::uint32_t refused = now.refused - before.refused;
    const std::uint32_t reconnects = now.bus.reconnect_attempts - before.bus.reconnect_attempts;
    if (samples == 0) {
        health.level = Level::Error;
        health.message = "no samples from the chip";
    } else {
        if (!now.calibration) {
            add_warning(health, "calibration levels unreadable");
        } else if (!now.calibration->isFullyCalibrated()) {
            add_warning(health, "calibrating: " + levels_of(*now.calibration));
        }
        if (refused > 0) add_warning(health, std::to_string(refused) + " samples refused");
        if (reconnects > 0) add_warning(health, std::to_string(reconnects) + " reconnects");
        const std::uint64_t refused_writes = now.dds_write_failures - before.dds_write_failures;
        if (refused_writes > 0) add_warning(health, std::to_string(refused_writes) + " DDS writes failed");
        if (health.message.empty()) health.message = "fully calibrated";
    }
    const auto level_text = [&](std::uint8_t CalibrationStatus::*level) {
        return now.calibration ? std::to_string((*now.calibration).*level) : std::string("unknown");
    };
    // The failure counts are totals at the interval's end, unlike the differences in the message.
    // The rate is the interval's own: 200 samples in 2 s give "100.0", and a length of zero gives
    // "0.0" instead of a division by it.
    health.values = {
        {"calibration sys", level_text(&CalibrationStatus::sys)},
        {"calibration gyro", level_text(&CalibrationStatus::gyro)},
        {"calibration accel", level_text(&CalibrationStatus::accel)},
        {"calibration mag", level_text(&CalibrationStatus::mag)},
        {"read failures", std::to_string(now.bus.read_failures)},
        {"write failures", std::to_string(now.bus.write_failures)},
        {"reconnects", std::to_string(now.bus.reconnect_attempts)},
        {"refused samples", std::to_string(now.refused)},
        {"DDS write failures", std::to_string(now.dds_write_failures)},
        {"mode", mode},
        {"rate (Hz)", fixed(seconds > 0.0 ? static_cast<double>(samples) / seconds : 0.0, 1)},
        {"requested rate (Hz)", fixed(requested_rate_hz, 1)},
    };
    return health;
}

}  // namespace tarsio::ros2
