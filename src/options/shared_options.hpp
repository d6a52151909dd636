// The command-line options tarsio-ros2 and the tarsio command share, kept
// once: each option's name, value name, help line and default, and the one
// check that turns its text into a value or says why it is none. Built for
// the programs beside the library, not into it: the simulated chip's options
// need the simulator.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarsio::options {

/// One shared option.
struct Option {
    std::string_view name;           ///< "rate", for --rate
    std::string_view value_name;     ///< "HZ"; empty for a flag
    std::string_view help;           ///< one line, without the default
    std::string_view default_value;  ///< as typed on the command line; empty for none
    int values = 1;                  ///< 0 for a flag, 3 for --orientation-variance
};

/// The reset line's "[CHIP:]LINE".
struct ResetLine {
    std::string chip;  ///< empty: the chip with the header pins
    int line = 0;
};

/// What an option's text stands for: a flag, a whole number, a number, a
/// name or path, or a reset line.
using Value = std::variant<bool, std::int64_t, double, std::string, ResetLine>;

/// Text that is no value of its option; what() says why, in the words both
/// programs print: "invalid rate: '0' (a positive number of samples per second)".
class OptionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Every shared option, in the order a usage text lists them.
const std::vector<Option>& shared();

/// The option named `name`; std::out_of_range for a name not shared.
const Option& named(std::string_view name);

/// The value `text` gives option `name` (one of its values for
/// --orientation-variance); OptionError when it gives none. A mode comes
/// back as modeName spells it, however it was written.
Value parse(std::string_view name, std::string_view text);

/// Why a reader at `rate_hz` asks more than mode `mode` (a name --mode
/// takes) gives, naming the limit; empty when the mode gives that much.
std::string rate_refusal(std::string_view mode, double rate_hz);

/// The rate a program reads at when none was given: `program_default`, or
/// the output rate of mode `mode` (a name --mode takes) where that is lower.
double default_rate(std::string_view mode, double program_default);

/// Whether a sample stamped `time_ns`, with `taken` samples of the run
/// before it, belongs to a run of `seconds` at `rate_hz` whose first sample
/// was stamped `first_ns`: one of its first S×R samples, stamped within S
/// seconds and half a period of the first. So a run of S seconds at R Hz
/// holds S×R samples, counted from the first, whatever its stamps' jitter;
/// fewer only when the chip falls behind.
bool within_run(std::int64_t first_ns, std::int64_t time_ns, std::int64_t taken, double seconds, double rate_hz);

/// Why the places given for the chip ("--i2c", "--uart", "--simulated",
/// "--replay", those given, in that order) with `loop` (--loop given) cannot
/// be used together; empty when they can.
std::string where_refusal(const std::vector<std::string>& given, bool loop);

/// Where the chip is, as the bus options give it.
struct Where {
    std::string i2c;           ///< the i2c-dev node, used when nothing below is given
    std::uint8_t address = 0x28;
    std::string uart;          ///< a serial line, "" for none
    std::int32_t baud = 115200;
    bool simulated = false;
    std::uint32_t seed = 0;
    std::string motion = "desk";  ///< the simulated chip's
    std::string replay;        ///< a recording replayed, "" for none
    bool loop = false;
};

/// Where the chip is, in the words every program uses: "0x28 on
/// /dev/i2c-1", "/dev/ttyUSB0 at 115200 baud", "the simulated chip (seed 0,
/// turned by hand)", "the simulated chip replaying run.mcap in a loop".
std::string where_described(const Where& where);

/// The help line as a usage text shows it: the help, then "(default: ...)"
/// of the option's default, or of `program_default` where a program sets its own.
std::string help_line(const Option& option, std::string_view program_default = {});

}  // namespace tarsio::options
