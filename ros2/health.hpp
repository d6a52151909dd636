// What /diagnostics says of the chip: a level, a message and key-value pairs,
// from the counters at the start and the end of an interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarsio/bno055.hpp"

namespace tarsio::ros2 {

// The counters at one moment.
struct Counters {
    std::optional<CalibrationStatus> calibration;  // none when the read failed
    Diagnostics bus;
    std::uint32_t refused = 0;    // samples refused by the driver's checks
    std::uint64_t published = 0;  // samples read and handed to DDS
    std::uint64_t dds_write_failures = 0;  // messages DDS refused
};

// diagnostic_msgs/DiagnosticStatus levels.
enum class Level : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };

struct Health {
    Level level = Level::Ok;
    std::string message;
    std::vector<std::pair<std::string, std::string>> values;
};

// ERROR when no sample came in the interval (the chip is lost); WARN while a
// calibration level is below 3, or samples were refused, the bus reconnected
// or DDS refused messages in the interval; OK otherwise.
Health assess(const Counters& before, const Counters& now, double seconds, const std::string& mode,
              double requested_rate_hz);

}  // namespace tarsio::ros2
