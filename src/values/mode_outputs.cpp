// Which outputs each operating mode gives, from the data sheet's table of
// modes: the sensors a mode runs, and the fusion's outputs in the fusion
// modes; and the modes' names, as every program spells them.
#include <cctype>
#include <iterator>
#include <utility>

#include "tarsio/bno055.hpp"

namespace tarsio {
namespace {

// Indexed by a mode's numeric value, so the order must follow the numbering of OpMode: entry 0 is
// Config, entry 12 is NDOF.
constexpr std::string_view MODE_NAMES[] = {"Config",  "AccOnly", "MagOnly", "GyroOnly",     "AccMag",
                                           "AccGyro", "MagGyro", "AMG",     "IMUPlus",      "Compass",
                                           "M4G",     "NDOF_FMC_Off", "NDOF"};
// Compares the lengths and not the order: a new mode must take the same place in both tables.
static_assert(std::size(MODE_NAMES) == std::size(OP_MODES), "a name for every mode");
// The data sheet's names of the modes, where they differ from the above in
// more than case.
constexpr std::pair<std::string_view, OpMode> DATA_SHEET_NAMES[] = {{"CONFIGMODE", OpMode::Config},
                                                                     {"IMU", OpMode::IMUPlus}};

bool same_but_for_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for a negative int other than EOF, which a plain char above
        // 127 can become; hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Where a mode runs several sensors without fusion, AMG apart, the fastest one sets the rate:
// AccMag gives 125 and not 10, MagGyro 100. Config, and a value that is no mode, give 0, so a
// caller must check before dividing by the result.
double outputRateHz(OpMode mode) noexcept {
    constexpr double ACCEL_HZ = 125.0, GYRO_HZ = 100.0, MAG_HZ = 10.0, OVERCLOCKED_HZ = 2000.0;
    switch (mode) {
        case OpMode::AccOnly:
        case OpMode::AccMag:
        case OpMode::AccGyro: return ACCEL_HZ;
        case OpMode::MagOnly: return MAG_HZ;
        case OpMode::GyroOnly:
        case OpMode::MagGyro: return GYRO_HZ;
        case OpMode::AMG: return OVERCLOCKED_HZ;
        case OpMode::IMUPlus:
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: return 100.0;
        case OpMode::Compass: return 20.0;
        case OpMode::M4G: return 50.0;
        case OpMode::Config:
        default: return 0.0;
    }
}

// The range test comes first, so that OP_MODES is not read past its end: 13 fails it and gives an
// empty view. The names are literals, so the view stays valid for the whole run.
std::string_view modeName(OpMode mode) noexcept {
    const auto index = static_cast<std::size_t>(mode);
    return index < std::size(MODE_NAMES) && OP_MODES[index] == mode ? MODE_NAMES[index] : std::string_view();
}

// The driver's own spellings are tried before the data sheet's: "ndof" matches in the first loop,
// "configmode" in the second. The whole name must match; a prefix or added blanks give nullopt.
std::optional<OpMode> modeNamed(std::string_view name) noexcept {
    for (const OpMode mode : OP_MODES) {
        if (same_but_for_case(MODE_NAMES[static_cast<std::size_t>(mode)], name)) return mode;
    }
    for (const auto& [data_sheet_name, mode] : DATA_SHEET_NAMES) {
        if (same_but_for_case(data_sheet_name, name)) return mode;
    }
    return std::nullopt;
}

// Sets just the flags that are true; the others keep the defaults of ModeOutputs.
ModeOutputs modeOutputs(OpMode mode) noexcept {
    ModeOutputs out;
    switch (mode) {
        case OpMode::AccOnly: out.accel = true; break;
        case OpMode::MagOnly: out.mag = true; break;
        case OpMode::GyroOnly: out.gyro = true; break;
        case OpMode::AccMag: out.accel = out.mag = true; break;
        case OpMode::AccGyro: out.accel = out.gyro = true; break;
        case OpMode::MagGyro: out.mag = out.gyro = true; break;
        case OpMode::AMG: out.accel = out.mag = out.gyro = true; break;
        case OpMode::IMUPlus: out.accel = out.gyro = true; break;
        case OpMode::Compass:
        case OpMode::M4G: out.accel = out.mag = true; break;  // M4G turns the magnetometer's changes into rates
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: out.accel = out.mag = out.gyro = true; break;
        case OpMode::Config:
        // Returns ahead of the common lines below, so that the temperature is not marked as given
        // either.
        default: return out;
    }
    const bool fusion = mode == OpMode::IMUPlus || mode == OpMode::Compass || mode == OpMode::M4G ||
                        mode == OpMode::NDOF_FMC_Off || mode == OpMode::NDOF;
    out.euler = out.quat = out.linear_accel = out.gravity = fusion;
    out.temp = true;
    return out;
}

}  // namespace tarsio
