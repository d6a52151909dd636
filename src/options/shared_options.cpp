/*
 * Turns the text of command-line options into typed values and words the refusals. One static
 * table, built on first use and only read afterwards, describes the options; parse looks a name up
 * there, answers flags itself and passes the rest to parse_known. That picks a small reader for
 * the text, and bad text ends in refuse, which throws OptionError. The remaining functions judge
 * or describe values already parsed: the rate against the mode, the length of a run, and the place
 * of the chip.
 */
#include "shared_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/motions.hpp"

namespace tarsio::options {
namespace {

// 1e9 s is 1e18 ns, which fits a signed 64-bit count (about 9.2e18).
constexpr double MAX_SECONDS = 1e9;  // about 31 years: an end kept in nanoseconds
// With the default port mapping, domain 232 starts at port 7400 + 250 × 232 = 65400; 233 would
// start at 65650, past 65535.
constexpr std::int64_t MAX_DOMAIN = 232;  // the largest ROS 2 domain id whose ports fit

std::string motion_help() {
    std::string names;
    for (const std::string_view name : sim::MOTION_NAMES) names += (names.empty() ? "" : ", ") + std::string(name);
    return "the simulated chip's motion: " + names +
           " (on a desk; turned by hand through all three axes; through the calibration routine, fully calibrated "
           "in about 25 s)";
}

const std::vector<Option>& table() {
    // The table keeps only a string_view of this text, so the string must be static too, and built
    // before the table.
    static const std::string motion = motion_help();
    static const std::vector<Option> options = {
        {"i2c", "DEVICE", "I2C device node", "/dev/i2c-1", 1},
        {"address", "A", "I2C address, 0x00 to 0x7F", "0x28", 1},
        {"uart", "PORT", "serial port of a chip in UART mode, e.g. /dev/ttyUSB0", "", 1},
        {"baud", "B", "serial line speed, 9600 or 115200", "115200", 1},
        {"simulated", "", "a simulated chip in this process", "", 0},
        {"seed", "N", "noise seed of the simulated chip, 0 to 4294967295", "0", 1},
        {"motion", "M", motion, "desk", 1},
        {"replay", "FILE", "a simulated chip that replays a recording (tarsio record's MCAP, or a CSV of tarsio stream)",
         "", 1},
        {"loop", "", "with --replay: start over at the end instead of holding the last sample", "", 0},
        {"reset-line", "[CHIP:]LINE",
         "the GPIO line wired to the chip's nRESET pin, pulsed when the chip stops answering (CHIP: a name, path or "
         "label; default: the chip with the header pins)",
         "", 1},
        {"mode", "MODE", "operating mode, e.g. NDOF, IMUPlus, AMG; not Config, which measures nothing", "NDOF", 1},
        {"rate", "HZ", "samples per second, on a fixed grid", "", 1},
        {"placement", "P", "the chip's mounting placement, P0 to P7", "P1", 1},
        {"calibration-file", "FILE", "the calibration profile's file", "", 1},
        {"seconds", "S", "stop after S seconds from the first sample, which gives S×R samples at --rate R; at most 1e9",
         "", 1},
        {"frame-id", "ID", "header.frame_id of every message", "imu_link", 1},
        {"domain", "N", "ROS domain id, 0 to 232", "", 1},
        {"orientation-variance", "ROLL PITCH YAW", "rad² on the diagonal", "", 3},
        {"angular-velocity-variance", "V", "(rad/s)² on the diagonal", "", 1},
        {"linear-acceleration-variance", "V", "(m/s²)² on the diagonal", "", 1},
        {"magnetic-field-variance", "V", "T² on the diagonal", "", 1},
    };
    return options;
}

// What --mode takes, every mode named.
std::string every_mode() {
    std::string names;
    for (const OpMode mode : OP_MODES) {
        // Config is left out because parse_known refuses it.
        if (mode != OpMode::Config) names += (names.empty() ? "" : ", ") + std::string(modeName(mode));
    }
    return "one of " + names + ", in any case or as the data sheet spells them";
}

// Never returns, so callers may dereference their optional right after the check. For baud "300"
// the message reads: invalid baud: '300' (the chip talks at 9600 or 115200).
[[noreturn]] void refuse(std::string_view what, std::string_view text, std::string_view requirement) {
    throw OptionError("invalid " + std::string(what) + ": '" + std::string(text) + "' (" + std::string(requirement) +
                      ")");
}

// A whole number in decimal, or in hex after 0x; nullopt for anything else
// ("010", which one reader takes as octal and another as ten, among them).
std::optional<std::int64_t> whole(std::string_view text) {
    // A bare "0x" is too short to count as hex; it falls to the decimal rule and is refused for
    // its leading zero.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits(hex ? text.substr(2) : text);
    // strtoll would accept a sign or leading blanks by itself, so "-1", "0x-1" and " 5" have to be
    // refused before it runs.
    if (digits.empty() || (!hex && digits.size() > 1 && digits[0] == '0') || digits[0] == '-' || digits[0] == '+' ||
        digits.find_first_of(" \t\n") != std::string::npos) {
        return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(digits.c_str(), &end, hex ? 16 : 10);
    if (*end != '\0' || errno != 0) return std::nullopt;
    return value;
}

std::int64_t whole_within(std::string_view what, std::string_view text, std::int64_t largest,
                          std::string_view requirement) {
    const std::optional<std::int64_t> value = whole(text);
    // The limit itself passes: for the address, 0x7F is accepted and 0x80 (128) is refused.
    if (!value || *value > largest) refuse(what, text, requirement);
    return *value;
}

std::optional<double> finite(std::string_view text) {
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // "1e999" is caught by errno, "inf" and "nan" by isfinite, and "5x" by the text left at end. A
    // minus sign passes, so the range is the caller's to check.
    if (copy.empty() || *end != '\0' || errno != 0 || !std::isfinite(value)) return std::nullopt;
    return value;
}

double positive(std::string_view what, std::string_view text, std::string_view requirement, double largest) {
    const std::optional<double> value = finite(text);
    // Zero is refused, the largest value is not. The rate passes HUGE_VAL as its largest, which no
    // finite number exceeds, so it has no ceiling here.
    if (!value || !(*value > 0.0) || *value > largest) refuse(what, text, requirement);
    return *value;
}

std::string not_empty(std::string_view what, std::string_view text, std::string_view requirement) {
    // A NUL inside the text would cut the path short wherever it is used as a C string.
    if (text.empty() || text.find('\0') != std::string_view::npos) refuse(what, text, requirement);
    return std::string(text);
}

ResetLine reset_line(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    const std::string_view line = colon == std::string_view::npos ? text : text.substr(colon + 1);
    const std::optional<std::int64_t> number = whole(line);
    if (!number || *number > 0xFFFF) refuse("reset line", text, "[CHIP:]LINE, a line number of 0 or more");
    return ResetLine{colon == std::string_view::npos ? std::string() : std::string(text.substr(0, colon)),
                     static_cast<int>(*number)};
}

// The name must already have passed named(). A name without a branch here is read as a variance at
// the end, so a new option of another kind needs its own branch.
Value parse_known(std::string_view name, std::string_view text) {
    if (name == "i2c") return not_empty("device", text, "a device node's path");
    if (name == "uart") return not_empty("port", text, "a serial port's path");
    if (name == "replay") return not_empty("recording", text, "a file's path");
    if (name == "calibration-file") return not_empty("calibration file", text, "a file's path");
    if (name == "frame-id") return not_empty("frame id", text, "a name, not empty");
    if (name == "address") return whole_within("address", text, 0x7F, "an I2C address from 0x00 to 0x7F");
    if (name == "seed") return whole_within("seed", text, 0xFFFFFFFFLL, "a whole number from 0 to 4294967295");
    if (name == "domain") return whole_within("domain", text, MAX_DOMAIN, "a ROS domain id from 0 to 232");
    if (name == "baud") {
        const std::optional<std::int64_t> baud = whole(text);
        if (!baud || (*baud != 9600 && *baud != 115200)) refuse("baud", text, "the chip talks at 9600 or 115200");
        return *baud;
    }
    if (name == "motion") {
        // Called only to learn whether the name is known. The wording lists the motions by hand,
        // apart from MOTION_NAMES, so a new motion has to be added here too.
        if (!sim::motion_named(text, 0)) refuse("motion", text, "desk, hand or calibration");
        return std::string(text);
    }
    if (name == "reset-line") return reset_line(text);
    if (name == "mode") {
        const std::optional<OpMode> mode = modeNamed(text);
        if (!mode) refuse("mode", text, every_mode());
        // Config is a name modeNamed knows, so it passes the check above and needs a refusal of
        // its own.
        if (*mode == OpMode::Config) refuse("mode", text, "Config measures nothing: choose a mode to run in");
        return std::string(modeName(*mode));  // as every program names it
    }
    if (name == "rate") return positive("rate", text, "a positive number of samples per second", HUGE_VAL);
    if (name == "seconds") return positive("duration", text, "a positive number of seconds, at most 1e9", MAX_SECONDS);
    if (name == "placement") {
        // The length is tested first, which keeps both index reads inside the text.
        if (text.size() != 2 || (text[0] != 'P' && text[0] != 'p') || text[1] < '0' || text[1] > '7') {
            refuse("placement", text, "P0 to P7");
        }
        // "P3" and "p3" both give 3; the cast makes the variant hold its whole-number alternative.
        return static_cast<std::int64_t>(text[1] - '0');
    }
    // The variances: a negative one would mean "not provided" to ROS readers (REP 145).
    const std::optional<double> variance = finite(text);
    // Zero is accepted, unlike for the rate.
    if (!variance || *variance < 0.0) refuse("variance", text, "a finite number, 0 or more");
    return *variance;
}

}  // namespace

const std::vector<Option>& shared() { return table(); }

// The reference points into the static table, so callers may keep it.
const Option& named(std::string_view name) {
    for (const Option& option : table()) {
        if (option.name == name) return option;
    }
    throw std::out_of_range("no shared option --" + std::string(name));
}

Value parse(std::string_view name, std::string_view text) {
    // The lookup comes first, so an unknown name throws std::out_of_range and not OptionError. A
    // flag is true whatever its text.
    if (named(name).values == 0) return true;
    return parse_known(name, text);
}

std::string rate_refusal(std::string_view mode, double rate_hz) {
    const std::optional<OpMode> named_mode = modeNamed(mode);
    const double limit = named_mode ? outputRateHz(*named_mode) : 0.0;
    // A rate equal to the limit passes: if a mode gives 100, then 100 returns an empty string and
    // 100.5 a refusal.
    if (!(rate_hz > limit)) return {};
    char text[160];
    // The mode is a string_view that need not end in NUL, hence the explicit length; snprintf cuts
    // a text longer than the buffer.
    std::snprintf(text, sizeof text, "--rate %g is more than %.*s gives: its outputs change at most %g times a second",
                  rate_hz, static_cast<int>(mode.size()), mode.data(), limit);
    return text;
}

double default_rate(std::string_view mode, double program_default) {
    const std::optional<OpMode> named_mode = modeNamed(mode);
    // With a program default of 50, a mode that gives 20 yields 20 and one that gives 100 yields
    // 50. An unknown mode leaves the default as it is.
    return named_mode ? std::min(program_default, outputRateHz(*named_mode)) : program_default;
}

bool within_run(std::int64_t first_ns, std::int64_t time_ns, std::int64_t taken, double seconds, double rate_hz) {
    // Rounded because the product can fall just short: 0.29 × 100 comes out slightly below 29 in
    // binary, and cutting it would lose a sample.
    const double samples = std::llround(seconds * rate_hz);
    // For 2 s at 100 Hz the run takes 200 samples stamped less than 2.005 s after the first. The
    // count normally ends it; the span ends it when samples come too slowly.
    const double span_ns = (seconds + 0.5 / rate_hz) * 1e9;
    return static_cast<double>(taken) < samples && static_cast<double>(time_ns - first_ns) < span_ns;
}

std::string where_refusal(const std::vector<std::string>& given, bool loop) {
    if (given.size() > 1) {
        std::string both = given[0];
        for (std::size_t i = 1; i < given.size(); ++i) both += " and " + given[i];
        return "choose one of --i2c, --uart, --simulated and --replay, not " + both;
    }
    // At most one place is left here, so looking at the first is enough.
    const bool replay = !given.empty() && given[0] == "--replay";
    return loop && !replay ? "--loop replays a recording in a loop: give --replay FILE too" : "";
}

std::string where_described(const Where& where) {
    // The order of these tests is the precedence: a replay wins over the simulated flag, then the
    // serial line, and I2C is what remains.
    if (!where.replay.empty()) return "the simulated chip replaying " + where.replay + (where.loop ? " in a loop" : "");
    if (where.simulated) {
        const std::string how = where.motion == "hand"          ? ", turned by hand"
                                : where.motion == "calibration" ? ", through the calibration routine"
                                                                : "";
        return "the simulated chip (seed " + std::to_string(where.seed) + how + ")";
    }
    if (!where.uart.empty()) return where.uart + " at " + std::to_string(where.baud) + " baud";
    char address[8];
    // One byte prints as two hex digits, so "0x28" and its NUL take 5 of the 8 bytes.
    std::snprintf(address, sizeof address, "0x%02x", where.address);
    return std::string(address) + " on " + where.i2c;
}

std::string help_line(const Option& option, std::string_view program_default) {
    // An empty program default means the option's own is shown, so a program cannot hide that one
    // by passing an empty text.
    const std::string_view shown = program_default.empty() ? option.default_value : program_default;
    return std::string(option.help) + (shown.empty() ? "" : " (default: " + std::string(shown) + ")");
}

}  // namespace tarsio::options
