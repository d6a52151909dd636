// What /diagnostics says of the chip over an interval, from the counters at
// its start and its end: the same status from every producer.
#include <cstdio>
#include <utility>

#include "tarsio/ros2_messages.hpp"

namespace tarsio::ros {
namespace {

// snprintf cuts a text longer than the buffer and still ends it with a null. The value is rounded:
// 99.96 with one decimal gives "100.0".
std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string levels_of(const CalibrationStatus& c) {
    return "sys " + std::to_string(c.sys) + " gyro " + std::to_string(c.gyro) + " accel " + std::to_string(c.accel) +
           " mag " + std::to_string(c.mag);
}

// Sets the level outright, so it must not be called once a status is at Error: it would lower it
// to Warn.
void add_warning(DiagnosticStatus& status, const std::string& warning) {
    status.level = Level::Warn;
    status.message += (status.message.empty() ? "" : "; ") + warning;
}

// Judges the interval by what changed between the two snapshots. Without a new sample the other
// findings are left out, and the early return keeps the Error level from being overwritten by a
// warning.
void assess(DiagnosticStatus& status, const ChipCounters& before, const ChipCounters& now) {
    if (now.samples == before.samples) {
        status.level = Level::Error;
        status.message = "no samples from the chip";
        return;
    }
    if (!now.calibration) {
        add_warning(status, "calibration levels unreadable");
    } else if (!now.calibration->isFullyCalibrated()) {
        add_warning(status, "calibrating: " + levels_of(*now.calibration));
    }
    // Unsigned subtraction stays right when a 32-bit counter wraps: from 4294967290 to 5 is 11.
    if (const std::uint32_t refused = now.refused - before.refused; refused > 0) {
        add_warning(status, std::to_string(refused) + " samples refused");
    }
    if (const std::uint32_t reconnects = now.bus.reconnect_attempts - before.bus.reconnect_attempts; reconnects > 0) {
        add_warning(status, std::to_string(reconnects) + " reconnects");
    }
    if (const std::uint64_t failed = now.dds_write_failures - before.dds_write_failures; failed > 0) {
        add_warning(status, std::to_string(failed) + " DDS writes failed");
    }
    // An empty message here means that no warning was added; the level is then still the one the
    // status began with.
    if (status.message.empty()) status.message = "fully calibrated";
}

}  // namespace

// A failed calibration read is caught so that the counters are still reported when the chip does
// not answer. It comes before getDiagnostics, so whatever it adds to the bus counters is in this
// snapshot.
ChipCounters chipCounters(BNO055& device, std::uint64_t samples, std::uint64_t dds_write_failures) {
    ChipCounters counters;
    try {
        counters.calibration = device.getCalibrationStatus();
    } catch (const IMUError&) {
        counters.calibration.reset();
    }
    counters.bus = device.getDiagnostics();
    counters.refused = device.getRejectedSamples();
    counters.samples = samples;
    counters.dds_write_failures = dds_write_failures;
    return counters;
}

// The failure counts in the table are totals up to `now`, while the message speaks of the
// interval: 5 reconnects in all, none of them new, show as 5 and raise no warning.
DiagnosticStatus chipStatus(const ChipCounters& before, const ChipCounters& now, double seconds, OpMode mode,
                            double requested_rate_hz, const std::string& hardware_id) {
    DiagnosticStatus status;
    status.name = STATUS_NAME;
    status.hardware_id = hardware_id;
    assess(status, before, now);
    // Takes a pointer to the member, so one lambda serves the four levels; to_string gets the byte
    // promoted to int and gives "3", not a character.
    const auto level_text = [&](std::uint8_t CalibrationStatus::*level) {
        return now.calibration ? std::to_string((*now.calibration).*level) : std::string("unknown");
    };
    // An interval of zero or negative length gives 0 instead of a division by it; 500 samples in 5
    // s give 100.0.
    const double rate = seconds > 0.0 ? static_cast<double>(now.samples - before.samples) / seconds : 0.0;
    status.values = {
        {"calibration sys", level_text(&CalibrationStatus::sys)},
        {"calibration gyro", level_text(&CalibrationStatus::gyro)},
        {"calibration accel", level_text(&CalibrationStatus::accel)},
        {"calibration mag", level_text(&CalibrationStatus::mag)},
        {"read failures", std::to_string(now.bus.read_failures)},
        {"write failures", std::to_string(now.bus.write_failures)},
        {"reconnects", std::to_string(now.bus.reconnect_attempts)},
        {"refused samples", std::to_string(now.refused)},
        {"DDS write failures", std::to_string(now.dds_write_failures)},
        {"mode", std::string(modeName(mode))},
        {"rate (Hz)", fixed(rate, 1)},
        {"requested rate (Hz)", fixed(requested_rate_hz, 1)},
    };
    return status;
}

// The status is taken by value and moved into the array; the frame id stays empty, as the status
// belongs to no coordinate frame.
DiagnosticArray diagnosticArray(DiagnosticStatus status, std::int64_t wall_time_ns) {
    DiagnosticArray array;
    array.header = Header{stampOf(wall_time_ns), ""};
    array.status.push_back(std::move(status));
    return array;
}

}  // namespace tarsio::ros
