/*
 * Turns the command line, two environment defaults and ROS parameters into one Options, and reads
 * parameters back out of it. parse_options sets the --ros-args sections aside, lets getopt_long
 * walk the rest, then applies the ROS arguments on top, so a later source overwrites an earlier
 * one; the checks that involve several options come last. Options and parameters share one path: a
 * parameter's name with hyphens for underscores is the option's name, and take_shared stores its
 * value. The parsing steps share getopt's global optind, which take_shared moves on and
 * misused_option reads. Bad input leaves as a UsageError.
 */
#include "options.hpp"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared_options.hpp"

namespace tarsio::ros2 {
namespace {

constexpr const char* HELP_HEAD = R"(NAME
    tarsio-ros2 - publish a BNO055's samples as ROS 2 topics over DDS

SYNOPSIS
    tarsio-ros2 [--i2c DEV [--address A] | --uart PORT [--baud B] | --simulated [--seed N] [--motion M]
                 | --replay FILE [--loop]]
                [--reset-line [CHIP:]LINE] [--mode MODE] [--rate HZ] [--placement P] [--frame-id ID] [--namespace NS]
                [--node-name NAME] [--ros-distro D] [--domain N] [--qos reliable|sensor-data]
                [--calibration-file PATH]
                [--seconds S] [--verbose] [COVARIANCE OPTIONS]
                [--ros-args [-r FROM:=TO]... [-p NAME:=VALUE]... [--params-file FILE]... [--log-level L] [--]]

DESCRIPTION
    Reads the chip at a fixed rate and publishes what a ROS 2 node for it
    would, on Cyclone DDS with ROS 2's mapping of topics and types, so that
    every ROS 2 machine on the network sees the topics; ROS 2 itself is not
    needed. Each message is stamped with the system clock at the moment its
    sample was read. Stops cleanly on SIGINT or SIGTERM, after --seconds, or
    at the end of a replay played once, with status 0 and one line on standard output: "published N samples"; a
    second signal ends a shutdown that hangs.

TOPICS (relative to --namespace)
    imu/data       sensor_msgs/msg/Imu: orientation (x east, y north, z up),
                   angular velocity in rad/s, acceleration in m/s² with gravity
    imu/data_raw   sensor_msgs/msg/Imu: accelerometer and gyroscope only,
                   orientation_covariance[0] = -1
    imu/mag        sensor_msgs/msg/MagneticField, in tesla
    imu/temp       sensor_msgs/msg/Temperature, in °C
    /diagnostics   diagnostic_msgs/msg/DiagnosticArray, about once a second
    /rosout        rcl_interfaces/msg/Log: every line it prints, under the
                   node's logger name (front.imu for /front/imu)
    /parameter_events  rcl_interfaces/msg/ParameterEvent, at start and at
                   every change

SERVICES (under the node's name)
    list_parameters, get_parameters, set_parameters,
    set_parameters_atomically, describe_parameters, get_parameter_types
                   its parameters (below), as ros2 param uses them; frame_id,
                   rate, mode, placement and the variances can be set while
                   it runs, the others are read-only
    ~/save_calibration, ~/load_calibration   std_srvs/srv/Trigger: the
                   chip's profile to and from --calibration-file (a save is
                   refused until the chip is fully calibrated)
    ~/reset        std_srvs/srv/Trigger: reset the chip and bring it up again
    ~/get_type_description   type_description_interfaces/srv/
                   GetTypeDescription (Iron and later): the description of
                   a type the node uses, by its hash

)";

// Kept apart from HELP_HEAD because help_text puts the generated option sections between the two.
constexpr const char* HELP_TAIL = R"(ROS ARGUMENTS (as a launch file passes them, after --ros-args up to -- or the end)
    -r __node:=NAME      the node's name, as --node-name
    -r __ns:=/NS         the node's namespace, as --namespace
    -r FROM:=TO          a topic's name, relative to the namespace or absolute
    -p NAME:=VALUE       a parameter, typed as YAML types VALUE: i2c, address,
                         uart, baud, simulated, seed, motion, replay, loop,
                         mode, rate, placement, frame_id, qos, calibration_file,
                         orientation_variance (three doubles),
                         angular_velocity_variance, linear_acceleration_variance,
                         magnetic_field_variance, use_sim_time (false); a
                         double is written with a point (50.0, not 50)
    --params-file FILE   parameters in ROS 2's layout ("/**:", "/ns/node:" or
                         "node:" keys, each with "ros__parameters:")
    --log-level LEVEL    debug, info, warn (the default), error or fatal; or
                         NAME:=LEVEL
    The later source wins: the options above, the parameter files in their
    order, then -p. An unknown parameter or a value of another type is a
    bad command line.

ENVIRONMENT
    ROS_DOMAIN_ID        the default of --domain
    ROS_DISTRO           the default of --ros-distro (a sourced ROS 2 sets it)
    CYCLONEDDS_URI       Cyclone DDS configuration (network interfaces, peers)

EXIT STATUS
    0 stopped by a signal (also during bring-up), after --seconds or at a
    replay's end; 1 the chip could not be reached, the recording could not
    be replayed, DDS could not start, or a second signal cut a hung shutdown
    short; 2 a bad command line.
)";

// The longest node name and namespace ros_discovery_info carries.
constexpr std::size_t MAX_NAME_LENGTH = 256;

// The options only this program has, beside the shared ones.
enum Own : int { VERSION = 999, NAMESPACE = 1000, NODE_NAME, ROS_DISTRO, QOS, FIRST_SHARED };

struct OwnOption {
    const char* name;
    const char* value_name;
    const char* help;
    // What getopt_long returns for the option, a value of Own. Those begin at 999, beyond any
    // character, so none can be taken for 'v', 'h' or '?', and misused_option uses the gap to tell
    // short options from long ones. FIRST_SHARED, here 1004, must stay the last of them because
    // the shared options count up from it.
    int code;
};
const OwnOption OWN_OPTIONS[] = {
    {"namespace", "NS", "ROS namespace of the imu/ topics and of the node (default: none)", NAMESPACE},
    {"node-name", "NAME", "the node's name in the ROS 2 graph (default: tarsio)", NODE_NAME},
    {"ros-distro", "D", "the ROS 2 graph's distribution, humble, jazzy, kilted or another: its discovery "
                        "messages (Humble and before: 24-byte ids, no type hashes) (default: ROS_DISTRO, else jazzy)",
     ROS_DISTRO},
    {"qos", "Q", "reliable (default; also serves best-effort subscribers) or sensor-data (best effort, as ROS 2's "
                 "sensor QoS)", QOS},
};

// The sections of the manual page, each with the shared options it lists.
struct Section {
    const char* heading;
    // Only the help reads these names. A shared option left out here is still parsed, since
    // long_options walks the whole shared table, but the manual page does not show it.
    std::vector<std::string_view> shared;
};
const Section SECTIONS[] = {
    {"WHERE THE CHIP IS", {"i2c", "address", "uart", "baud", "simulated", "seed", "motion", "replay", "loop",
                           "reset-line"}},
    {"WHAT IS PUBLISHED", {"mode", "rate", "placement", "frame-id", "domain", "calibration-file", "seconds"}},
    {"COVARIANCE OPTIONS (defaults from the chip's documented noise)",
     {"orientation-variance", "angular-velocity-variance", "linear-acceleration-variance", "magnetic-field-variance"}},
};
// Where this program's defaults are not the table's.
const std::pair<std::string_view, std::string_view> PROGRAM_DEFAULTS[] = {
    {"rate", "100, or the mode's output rate where lower"}, {"domain", "ROS_DOMAIN_ID, else 0"}, {"calibration-file", "none; loaded at start if present, "
                                                           "saved once the chip is fully calibrated"},
    {"seconds", "at SIGINT or SIGTERM"},
};

// An empty view means that this program has no default of its own for the option.
std::string_view program_default(std::string_view name) {
    for (const auto& [option, value] : PROGRAM_DEFAULTS) {
        if (option == name) return value;
    }
    return {};
}

// "    --rate HZ            samples per second ..." wrapped at 79 columns, the help from column 26.
void put_entry(std::string& out, const std::string& left, const std::string& help) {
    // HELP_COLUMN counts the characters before the help, which leaves 79 - 25 = 54 for the help on
    // each line.
    constexpr std::size_t HELP_COLUMN = 25, WIDTH = 79;
    std::string line = "    " + left;
    // At least one space must separate the option from its help. A left part of 24 characters,
    // indent included, still shares the line; "    --linear-acceleration-variance" already has 34
    // and gets a line to itself, with the help starting on the next.
    if (line.size() + 1 > HELP_COLUMN) {
        out += line + "\n";
        line.clear();
    }
    std::size_t start = 0;
    while (start < help.size()) {
        line.resize(HELP_COLUMN, ' ');
        std::size_t end = std::min(help.size(), start + (WIDTH - HELP_COLUMN));
        if (end < help.size()) {
            // The search begins at the character just past the slice, so a word that ends exactly
            // at the limit stays whole. Without a space after start the word is cut at the limit
            // instead; that also keeps end greater than start, so the loop moves on in every
            // round.
            const std::size_t space = help.rfind(' ', end);
            if (space != std::string::npos && space > start) end = space;
        }
        line += help.substr(start, end - start);
        out += line + "\n";
        line.clear();
        start = end;
        while (start < help.size() && help[start] == ' ') ++start;
    }
}

std::string help_text() {
    std::string out = HELP_HEAD;
    for (const Section& section : SECTIONS) {
        out += std::string(section.heading) + "\n";
        for (const std::string_view name : section.shared) {
            const options::Option& option = options::named(name);
            const std::string left = "--" + std::string(option.name) +
                                     (option.value_name.empty() ? "" : " " + std::string(option.value_name));
            put_entry(out, left, options::help_line(option, program_default(name)));
        }
        // This program's own options belong to the section with this heading. The text must match
        // the one in SECTIONS, or they and -v, -h and --version drop out of the help.
        if (std::string_view(section.heading) == "WHAT IS PUBLISHED") {
            for (const OwnOption& own : OWN_OPTIONS) {
                put_entry(out, std::string("--") + own.name + " " + own.value_name, own.help);
            }
            put_entry(out, "-v, --verbose", "also print the driver's informational messages");
            put_entry(out, "-h, --help", "print this help");
            put_entry(out, "--version", "print the program's version");
        }
        out += "\n";
    }
    return out + HELP_TAIL;
}

// getopt's table: the shared options (their codes from FIRST_SHARED on, in
// the table's order), this program's own, -v and -h.
std::vector<option> long_options() {
    // The entries point at the names in the shared table and in OWN_OPTIONS and copy nothing, so
    // those must outlive the result.
    std::vector<option> out;
    const std::vector<options::Option>& shared = options::shared();
    // The index becomes the code: entry 0 gets 1004, entry 1 gets 1005, and parse_one subtracts
    // FIRST_SHARED to find the entry again. An option with several values is still registered with
    // one required argument; take_shared fetches the others from argv.
    for (std::size_t i = 0; i < shared.size(); ++i) {
        // The names are string literals: their views end in a NUL.
        out.push_back({shared[i].name.data(), shared[i].values == 0 ? no_argument : required_argument, nullptr,
                       FIRST_SHARED + static_cast<int>(i)});
    }
    for (const OwnOption& own : OWN_OPTIONS) out.push_back({own.name, required_argument, nullptr, own.code});
    // The same codes as the letters in getopt's "+vh", so the long and short spellings arrive
    // alike.
    out.push_back({"verbose", no_argument, nullptr, 'v'});
    out.push_back({"help", no_argument, nullptr, 'h'});
    out.push_back({"version", no_argument, nullptr, VERSION});
    // getopt_long finds the end of the table by this all-zero entry.
    out.push_back({nullptr, 0, nullptr, 0});
    return out;
}

// The option comes without its dashes. A node name given as a ROS argument passes through here
// too, so its refusal also speaks of --node-name.
[[noreturn]] void refuse(const std::string& option, const std::string& value, const std::string& why) {
    throw UsageError("--" + option + ": " + why + ": '" + value + "'");
}

// Compares with explicit ASCII ranges, so the locale has no say and the bytes of an accented
// letter are refused. An empty token is refused as well, which is how ros_namespace catches
// doubled slashes.
bool is_name_token(const std::string& token) {
    if (token.empty() || (token[0] >= '0' && token[0] <= '9')) return false;
    for (const char c : token) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && c != '_') return false;
    }
    return true;
}

// A ROS namespace: "" or "/token/token", tokens of letters, digits and
// underscores not starting with a digit; "robot" is taken as "/robot".
std::string ros_namespace(const char* text) {
    std::string name = text;
    if (!name.empty() && name.front() != '/') name.insert(name.begin(), '/');
    // Drops one trailing slash only: "robot/" has become "/robot/" and ends as "/robot", while
    // "/a//" becomes "/a/" and is refused below for its empty last token. A lone "/" is left for
    // the next line, which turns it into the empty namespace.
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name == "/") return "";
    // The length is that of the normalised name, leading slash included, but the refusal quotes
    // the text as it was given.
    if (name.size() > MAX_NAME_LENGTH) refuse("namespace", text, "longer than the graph takes (256 characters)");
    // The bound includes name.size() so that an empty token after a final slash is still looked
    // at. For "/a/b" the tokens are at 1 and 3, then start is 5, past the size of 4. An empty name
    // never enters the loop.
    for (std::size_t start = 1; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (!is_name_token(name.substr(start, end - start))) {
            refuse("namespace", text, "not a ROS namespace (letters, digits and _ between slashes)");
        }
        start = end + 1;
    }
    return name;
}

// A ROS 2 distribution by name; `given_by` names the option or variable in the refusal.
RosDistro ros_distro(const std::string& given_by, const std::string& name) {
    // Options keeps only which of two families the name belongs to, not the name itself. The
    // comparison is exact, so "Humble" with a capital is refused.
    if (name == "foxy" || name == "galactic" || name == "humble") return RosDistro::Humble;
    if (name == "iron" || name == "jazzy" || name == "kilted" || name == "rolling") return RosDistro::IronOrLater;
    throw UsageError(given_by + ": not a ROS 2 distribution tarsio-ros2 knows (foxy, galactic, humble, iron, jazzy, "
                     "kilted or rolling): '" + name + "'");
}

// The value of shared option `name`, or a usage error in the table's words.
options::Value shared_value(std::string_view name, const char* text) {
    try {
        // The table's own error type is turned into UsageError here, so callers have one kind of
        // bad command line to handle. Parameters come this way too, and their refusals therefore
        // name the option form, such as --frame-id for frame_id.
        return options::parse(name, text);
    } catch (const options::OptionError& error) {
        throw UsageError("--" + std::string(name) + ": " + error.what());
    }
}

// T must be the type that the shared table yields for this option. std::get throws
// std::bad_variant_access on any other, and that is not a UsageError.
template <typename T>
T value_of(std::string_view name, const char* text) {
    return std::get<T>(shared_value(name, text));
}

// A shared option's value into the options, by its name.
void take_shared(std::string_view name, const char* value, int argc, char** argv, Options& options) {
    // At most one of these tests matches, and a name that none of them knows is ignored without an
    // error, so a new shared option needs its line here as well as in the table. The value may be
    // null for the flags, whose lines don't read it. argc and argv matter to orientation-variance
    // alone.
    if (name == "i2c") options.i2c = value_of<std::string>(name, value);
    if (name == "address") options.address = static_cast<std::uint8_t>(value_of<std::int64_t>(name, value));
    if (name == "uart") options.uart = value_of<std::string>(name, value);
    if (name == "baud") options.baud = static_cast<std::int32_t>(value_of<std::int64_t>(name, value));
    if (name == "simulated") options.simulated = true;
    if (name == "replay") options.replay = value_of<std::string>(name, value);
    if (name == "loop") options.loop = true;
    if (name == "seed") options.seed = static_cast<std::uint32_t>(value_of<std::int64_t>(name, value));
    if (name == "motion") options.motion = value_of<std::string>(name, value);
    if (name == "reset-line") options.reset_line = value_of<options::ResetLine>(name, value);
    // The result is dereferenced without a test, so this relies on the shared table accepting only
    // mode names that modeNamed knows.
    if (name == "mode") options.mode = *modeNamed(value_of<std::string>(name, value));
    if (name == "rate") options.rate_hz = value_of<double>(name, value);
    // The table turns the text of a placement into its number; parameter_value puts the "P" back
    // in front.
    if (name == "placement") options.placement = static_cast<int>(value_of<std::int64_t>(name, value));
    if (name == "frame-id") options.frame_id = value_of<std::string>(name, value);
    if (name == "domain") options.domain = static_cast<std::uint32_t>(value_of<std::int64_t>(name, value));
    if (name == "calibration-file") options.calibration_file = value_of<std::string>(name, value);
    if (name == "seconds") options.seconds = value_of<double>(name, value);
    if (name == "orientation-variance") {
        // Three values: this one and the two that follow it (no permutation: "+" below).
        if (optind + 2 > argc) throw UsageError("--orientation-variance takes three values: ROLL PITCH YAW");
        // getopt has consumed the first value, and optind is at the word after it. With
        // "--orientation-variance 0.1 0.2 0.3" as the only arguments, value is argv[2], optind is
        // 3 and argc is 5, so the other two are argv[3] and argv[4].
        options.variances.orientation = {value_of<double>(name, value), value_of<double>(name, argv[optind]),
                                         value_of<double>(name, argv[optind + 1])};
        // Steps over the two extra values so that getopt resumes behind them. Otherwise it would
        // stop at the first, and parse_options would report it as an unexpected argument.
        optind += 2;
    }
    if (name == "angular-velocity-variance") options.variances.angular_velocity = value_of<double>(name, value);
    if (name == "linear-acceleration-variance") options.variances.linear_acceleration = value_of<double>(name, value);
    if (name == "magnetic-field-variance") options.variances.magnetic_field = value_of<double>(name, value);
}

// getopt's code of the shared option `name`.
int shared_code(std::string_view name) {
    const std::vector<options::Option>& shared = options::shared();
    for (std::size_t i = 0; i < shared.size(); ++i) {
        if (shared[i].name == name) return FIRST_SHARED + static_cast<int>(i);
    }
    // Only names written in this program are looked up here, so a miss is a programming error and
    // not a UsageError.
    throw std::out_of_range("no shared option --" + std::string(name));
}

void parse_one(int code, const char* value, int argc, char** argv, Options& options) {
    const std::vector<options::Option>& shared = options::shared();
    // Shared codes depend on the table's length and can't be case labels, so their range is tested
    // before the switch.
    if (code >= FIRST_SHARED && code < FIRST_SHARED + static_cast<int>(shared.size())) {
        const std::string_view name = shared[static_cast<std::size_t>(code - FIRST_SHARED)].name;
        take_shared(name, value, argc, argv, options);
        return;
    }
    switch (code) {
        case NAMESPACE: options.ros_namespace = ros_namespace(value); break;
        case NODE_NAME:
            if (!is_name_token(value)) refuse("node-name", value, "not a ROS node name (letters, digits and _)");
            if (std::strlen(value) > MAX_NAME_LENGTH) {
                refuse("node-name", value, "longer than the graph takes (256 characters)");
            }
            options.node_name = value;
            break;
        case ROS_DISTRO: options.distro = ros_distro("--ros-distro", value); break;
        case QOS: {
            const std::string qos = value;
            if (qos != "reliable" && qos != "sensor-data") refuse("qos", value, "choose reliable or sensor-data");
            options.qos = qos == "reliable" ? Qos::Reliable : Qos::SensorData;
            break;
        }
        // A --log-level among the ROS arguments is applied later and replaces this.
        case 'v': options.least_shown = LogLevel::Info; break;
        default: throw UsageError("unknown option");  // getopt has said which
    }
}

// What getopt refused, by name: a short option is named alone, not by the
// word it sits in ("-xv") or the word before it, which optind may still point past;
// a flag given a value ("--loop=1") is told that it takes none.
std::string misused_option(int code, char** argv, const std::vector<option>& table) {
    const std::string_view word = argv[optind - 1];
    // For "--loop=1" the name between the dashes and the equals sign is "loop", which the table
    // knows as a flag. An option that does take a value falls through to the general messages.
    if (const std::size_t equals = word.find('='); word.substr(0, 2) == "--" && equals != std::string_view::npos) {
        const std::string_view name = word.substr(2, equals - 2);
        for (const option& known : table) {
            if (known.name != nullptr && known.has_arg == no_argument && name == known.name) {
                return "--" + std::string(name) + " takes no value";
            }
        }
    }
    // getopt leaves in optopt the letter of a refused short option, the code of a known long
    // option that was used wrongly, or 0 for an unknown long one. Letters lie below VERSION and
    // the codes of long options with a value above it: -x gives 120, while --rate without its
    // value gives a code from 1004 up.
    const bool short_option = optopt > 0 && optopt < VERSION;
    const std::string given = short_option ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
    // The option string "+vh" has no colon, so a missing value arrives as '?' and is recognised by
    // its nonzero long code.
    if (code == ':' || (optopt != 0 && !short_option)) return "option " + given + " needs a value";
    return "unrecognised option: " + given;
}

// At most one place the chip is; --loop only with a recording to loop.
void check_one_bus(const Options& options, bool i2c_given) {
    // The uart, simulated and replay fields show by themselves whether they were chosen, so an
    // empty path or "simulated: false" counts as not given. For --i2c the callers keep a flag
    // instead. The names collected are those the refusal can quote, and an empty refusal means the
    // choice is fine.
    std::vector<std::string> chosen;
    for (const auto& [name, given] : {std::pair<const char*, bool>{"--i2c", i2c_given}, {"--uart", !options.uart.empty()},
                                      {"--simulated", options.simulated}, {"--replay", !options.replay.empty()}}) {
        if (given) chosen.emplace_back(name);
    }
    if (const std::string refusal = options::where_refusal(chosen, options.loop); !refusal.empty()) {
        throw UsageError(refusal);
    }
}

using Kind = ParameterValue::Kind;
// The article is part of the text because set_parameter builds "a double is needed, not an
// integer" from two of these.
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Bool: return "a bool";
        case Kind::Integer: return "an integer";
        case Kind::Double: return "a double";
        case Kind::String: return "a string";
        case Kind::DoubleArray: return "a list of doubles";
        case Kind::Other: break;
    }
    return "a map";
}

std::string every_parameter() {
    std::string names;
    for (const ParameterInfo& p : node_parameters()) names += (names.empty() ? "" : ", ") + std::string(p.name);
    return names;
}


// One parameter into the options, refused in one line when the node has no
// such parameter or the value is not of its type, as rclcpp refuses it: a
// double takes 50.0, not 50.
void set_parameter(const Parameter& parameter, Options& options, bool& i2c_given, bool& rate_given) {
    const auto& [name, value] = parameter;
    const ParameterInfo* type = parameter_named(name);
    if (type == nullptr) throw UsageError("parameter '" + name + "': no such parameter (the node has " + every_parameter() + ")");
    // The kinds must be equal, with no conversion, not even from integer to double. For rate:=50
    // the message ends in "a double is needed, not an integer ('50'); write 50.0".
    if (value.kind != type->kind) {
        const bool whole = type->kind == Kind::Double && value.kind == Kind::Integer;
        throw UsageError("parameter '" + name + "': " + kind_name(type->kind) + " is needed, not " +
                         kind_name(value.kind) + (value.text.empty() ? "" : " ('" + value.text + "')") +
                         (whole ? "; write " + value.text + ".0" : ""));
    }
    // Parameters are spelled with underscores and the shared table with hyphens: calibration_file
    // becomes calibration-file.
    std::string option(name);
    std::replace(option.begin(), option.end(), '_', '-');
    // The kind is already known to be a bool, so the first letter is enough to tell true, True and
    // TRUE from false.
    const bool yes = value.kind == Kind::Bool && (value.text[0] == 't' || value.text[0] == 'T');
    if (name == "use_sim_time") {
        if (yes) throw UsageError("parameter 'use_sim_time': read-only and false: the node stamps with the wall clock");
    } else if (name == "simulated" || name == "loop") {
        (name == "simulated" ? options.simulated : options.loop) = yes;
    } else if (name == "qos") {
        // qos is not in the shared table, so it goes by its own code. The null argv is never read
        // on this path.
        parse_one(QOS, value.text.c_str(), 0, nullptr, options);
    } else if (name == "orientation_variance") {
        if (value.doubles.size() != 3) throw UsageError("parameter 'orientation_variance': three doubles are needed");
        for (std::size_t i = 0; i < 3; ++i) {
            // Each number goes to text and back so that it meets the same checks as on the command
            // line; number_text writes enough digits for the value to return unchanged. The
            // elements are stored one by one, so a refusal of the second leaves the first already
            // replaced.
            options.variances.orientation[i] = value_of<double>(option, number_text(value.doubles[i]).c_str());
        }
    } else {
        // The flags and orientation_variance were handled above, so take_shared gets a real value
        // here and never touches the null argv.
        take_shared(option, value.text.c_str(), 0, nullptr, options);
    }
    // These flags are only ever raised, so a parameter adds to what the command line has already
    // given. A refused parameter throws before it gets here.
    i2c_given = i2c_given || name == "i2c";
    rate_given = rate_given || name == "rate";
}

LogLevel log_level(const std::string& name) {
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "debug") return LogLevel::Debug;
    if (lower == "info") return LogLevel::Info;
    if (lower == "warn" || lower == "warning") return LogLevel::Warning;
    if (lower == "error" || lower == "fatal") return LogLevel::Error;
    throw UsageError("--log-level: debug, info, warn, error or fatal, not '" + name + "'");
}

// The --ros-args, after the program's own options: the node's name and
// namespace, the remaps, the parameter files in their order, then -p.
void apply_ros_arguments(const RosArguments& ros, Options& options, bool& i2c_given, bool& rate_given) {
    // Name and namespace must be settled before the files are read, because file_parameters is
    // given both of them.
    if (ros.node_name) parse_one(NODE_NAME, ros.node_name->c_str(), 0, nullptr, options);
    if (ros.node_namespace) options.ros_namespace = ros_namespace(ros.node_namespace->c_str());
    options.remaps = ros.remaps;
    // Each value overwrites the one before: with rate 50.0 in the first file, 25.0 in the second
    // and -p rate:=20.0, the node runs at 20.
    for (const std::string& file : ros.params_files) {
        for (const Parameter& p : file_parameters(file, options.ros_namespace, options.node_name)) {
            set_parameter(p, options, i2c_given, rate_given);
        }
    }
    for (const Parameter& p : ros.parameters) set_parameter(p, options, i2c_given, rate_given);
    if (ros.log_level) options.least_shown = log_level(*ros.log_level);
}

}  // namespace

// Returns nothing once the help or the version has been printed, which leaves the caller no
// options to run with. Bad input throws UsageError.
std::optional<Options> parse_options(int argc, char** argv, const char* domain_default, const char* distro_default) {
    Options options;
    // An empty variable counts as unset. The value goes in before the options are read, so
    // --domain overwrites it, but a malformed ROS_DOMAIN_ID is refused even when --domain is
    // given.
    if (domain_default != nullptr && *domain_default != '\0') {
        try {
            const options::Value domain = options::parse("domain", domain_default);
            options.domain = static_cast<std::uint32_t>(std::get<std::int64_t>(domain));
        } catch (const options::OptionError& error) {
            throw UsageError(std::string("ROS_DOMAIN_ID: ") + error.what());
        }
    }
    // The --ros-args sections out first; the program's own options are what is left.
    std::vector<char*> own(argv, argv + argc);
    // getopt expects a null pointer after the last argument. The vector must outlive the loop
    // below, since argv is pointed at it.
    own.push_back(nullptr);
    int own_count = argc;
    const RosArguments ros = take_ros_arguments(own_count, own.data());
    argc = own_count;
    argv = own.data();
    const std::vector<option> table = long_options();
    bool i2c_given = false;
    bool rate_given = false;
    bool distro_given = false;
    optind = 0;  // 0, not 1: glibc then also forgets a cluster of short options left half read
    // Silences getopt's own messages; misused_option words them instead.
    opterr = 0;
    // The leading "+" stops getopt at the first word that is not an option, so it never reorders
    // argv and the values of --orientation-variance stay where take_shared expects them. Such a
    // word is then reported after the loop.
    for (int code; (code = getopt_long(argc, argv, "+vh", table.data(), nullptr)) != -1;) {
        // Returns at once, so nothing after -h is looked at and the checks across options don't
        // run.
        if (code == 'h') {
            std::fputs(help_text().c_str(), stdout);
            return std::nullopt;
        }
        if (code == VERSION) {
            std::puts("tarsio-ros2 " TARSIO_VERSION);
            return std::nullopt;
        }
        if (code == '?' || code == ':') throw UsageError(misused_option(code, argv, table));
        // This flag depends on i2c staying at index 0 of the shared table, while rate is looked up
        // by name and may move.
        i2c_given = i2c_given || code == FIRST_SHARED;  // --i2c leads the table
        rate_given = rate_given || code == shared_code("rate");
        distro_given = distro_given || code == ROS_DISTRO;
        parse_one(code, optarg, argc, argv, options);
    }
    if (optind < argc) throw UsageError(std::string("unexpected argument: ") + argv[optind]);
    apply_ros_arguments(ros, options, i2c_given, rate_given);
    // Unlike ROS_DOMAIN_ID, this variable is read only when its option is absent, so an unknown
    // ROS_DISTRO does no harm beside --ros-distro.
    if (!distro_given && distro_default != nullptr && *distro_default != '\0') {
        options.distro = ros_distro("ROS_DISTRO", distro_default);
    }
    // Only a rate given is refused: the default is one the mode gives.
    if (!rate_given) {
        // The default can only be worked out now, because the mode may have come from the command
        // line, a file or -p.
        options.rate_hz = options::default_rate(modeName(options.mode), options.rate_hz);
    } else if (const std::string refusal = options::rate_refusal(modeName(options.mode), options.rate_hz);
               !refusal.empty()) {
        throw UsageError(refusal);
    }
    // Must follow the ROS arguments, since parameters can also choose where the chip is or ask for
    // a loop.
    check_one_bus(options, i2c_given);
    return options;
}

const std::vector<ParameterInfo>& node_parameters() {
    // The last field marks the parameters that the help says can be set while the node runs. A new
    // entry also needs a branch in parameter_value and, unless set_parameter and
    // parameter_description treat it specially, a shared option of the same name with hyphens. The
    // table is built once and never changes, so the pointers from parameter_named stay valid.
    static const std::vector<ParameterInfo> table = {
        {"i2c", Kind::String, false},      {"address", Kind::Integer, false},   {"uart", Kind::String, false},
        {"baud", Kind::Integer, false},    {"simulated", Kind::Bool, false},    {"seed", Kind::Integer, false},
        {"motion", Kind::String, false},   {"replay", Kind::String, false},     {"loop", Kind::Bool, false},
        {"mode", Kind::String, true},      {"rate", Kind::Double, true},        {"placement", Kind::String, true},
        {"frame_id", Kind::String, true},  {"qos", Kind::String, false},        {"calibration_file", Kind::String, false},
        {"orientation_variance", Kind::DoubleArray, true},                      {"angular_velocity_variance", Kind::Double, true},
        {"linear_acceleration_variance", Kind::Double, true},                   {"magnetic_field_variance", Kind::Double, true},
        {"use_sim_time", Kind::Bool, false},
    };
    return table;
}

const ParameterInfo* parameter_named(const std::string& name) {
    for (const ParameterInfo& p : node_parameters()) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

// Changes one parameter of options that are already complete. The value is stored before the rate
// is checked, so a refusal leaves the options altered; a caller that must keep the old ones should
// pass a copy. The settable mark in node_parameters is not consulted here.
void set_parameter(const Parameter& parameter, Options& options) {
    bool i2c_given = false;
    bool rate_given = false;
    set_parameter(parameter, options, i2c_given, rate_given);
    // Runs whatever the parameter was, because a new mode can make the present rate unfit. The
    // rate is not adapted to the mode, as parse_options does with a default.
    if (const std::string refusal = options::rate_refusal(modeName(options.mode), options.rate_hz); !refusal.empty()) {
        throw UsageError(refusal);
    }
}

ParameterValue parameter_value(const Options& o, const std::string& name) {
    // Scalars travel as text only, doubles included, and their list of doubles stays empty.
    const auto text = [](Kind kind, std::string value) { return ParameterValue{kind, std::move(value), {}}; };
    const auto flag = [&](bool value) { return text(Kind::Bool, value ? "true" : "false"); };
    const auto number = [&](double value) { return text(Kind::Double, number_text(value)); };
    if (name == "i2c") return text(Kind::String, o.i2c);
    // The address comes out in decimal: 0x28 reads back as 40.
    if (name == "address") return text(Kind::Integer, std::to_string(o.address));
    if (name == "uart") return text(Kind::String, o.uart);
    if (name == "baud") return text(Kind::Integer, std::to_string(o.baud));
    if (name == "simulated") return flag(o.simulated);
    if (name == "seed") return text(Kind::Integer, std::to_string(o.seed));
    if (name == "motion") return text(Kind::String, o.motion);
    if (name == "replay") return text(Kind::String, o.replay);
    if (name == "loop") return flag(o.loop);
    if (name == "mode") return text(Kind::String, std::string(modeName(o.mode)));
    if (name == "rate") return number(o.rate_hz);
    // An unset placement is reported as P1.
    if (name == "placement") return text(Kind::String, "P" + std::to_string(o.placement.value_or(1)));
    if (name == "frame_id") return text(Kind::String, o.frame_id);
    if (name == "qos") return text(Kind::String, o.qos == Qos::Reliable ? "reliable" : "sensor-data");
    if (name == "calibration_file") return text(Kind::String, o.calibration_file);
    if (name == "orientation_variance") {
        const auto& v = o.variances.orientation;
        // The reverse of the scalars: the list holds the values and the text is empty.
        return ParameterValue{Kind::DoubleArray, "", {v[0], v[1], v[2]}};
    }
    if (name == "angular_velocity_variance") return number(o.variances.angular_velocity);
    if (name == "linear_acceleration_variance") return number(o.variances.linear_acceleration);
    if (name == "magnetic_field_variance") return number(o.variances.magnetic_field);
    if (name == "use_sim_time") return flag(false);
    // Reached only by a name that is not in node_parameters, so callers should look it up there
    // first.
    throw std::out_of_range("no parameter " + name);
}

std::string parameter_description(const std::string& name) {
    // qos is the one parameter described by this program's own table; the shared table below
    // describes the rest, apart from use_sim_time.
    for (const OwnOption& own : OWN_OPTIONS) {
        if (name == "qos" && own.code == QOS) return own.help;
    }
    if (name == "use_sim_time") return "stamps from /clock: always false, the node stamps with the wall clock";
    std::string option(name);
    std::replace(option.begin(), option.end(), '_', '-');
    return std::string(options::named(option).help);
}

std::string number_text(double value) {
    char text[32];
    // 17 significant digits bring any IEEE double back exactly, at the price of texts such as
    // 0.10000000000000001 for 0.1. Whole numbers get no point, so 50.0 gives "50". The longest
    // result, with sign and three-digit exponent, has 24 characters and fits.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string describe_bus(const Options& o) {
    // The fields are passed by position, so their order must follow that of the struct
    // where_described takes.
    return options::where_described({o.i2c, o.address, o.uart, o.baud, o.simulated, o.seed, o.motion, o.replay, o.loop});
}

}  // namespace tarsio::ros2
