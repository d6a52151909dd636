#include "options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tarsio/sim/motions.hpp"

namespace tarsio::ros2 {
namespace {

constexpr const char* HELP = R"(NAME
    tarsio-ros2 - publish a BNO055's samples as ROS 2 topics over DDS

SYNOPSIS
    tarsio-ros2 [--i2c DEV [--address A] | --uart PORT [--baud B] | --simulated [--seed N] [--motion M]]
                [--mode MODE] [--rate HZ] [--placement P] [--frame-id ID] [--namespace NS]
                [--domain N] [--qos reliable|sensor-data] [--calibration-file PATH]
                [--seconds S] [--verbose] [COVARIANCE OPTIONS]

DESCRIPTION
    Reads the chip at a fixed rate and publishes what a ROS 2 node for it
    would, on Cyclone DDS with ROS 2's mapping of topics and types, so that
    every ROS 2 machine on the network sees the topics; ROS 2 itself is not
    needed. Each message is stamped with the system clock at the moment its
    sample was read. Stops cleanly on SIGINT or SIGTERM, or after --seconds,
    with status 0 and one line on standard output: "published N samples"; a
    second signal ends a shutdown that hangs.

TOPICS (relative to --namespace)
    imu/data       sensor_msgs/msg/Imu: orientation (x east, y north, z up),
                   angular velocity in rad/s, acceleration in m/s² with gravity
    imu/data_raw   sensor_msgs/msg/Imu: accelerometer and gyroscope only,
                   orientation_covariance[0] = -1
    imu/mag        sensor_msgs/msg/MagneticField, in tesla
    imu/temp       sensor_msgs/msg/Temperature, in °C
    /diagnostics   diagnostic_msgs/msg/DiagnosticArray, about once a second

WHERE THE CHIP IS
    --i2c DEV            I2C device node (default: /dev/i2c-1)
    --address A          I2C address (default: 0x28)
    --uart PORT          serial port of a chip in UART mode, e.g. /dev/ttyUSB0
    --baud B             serial line speed, 9600 or 115200 (default: 115200)
    --simulated          a simulated chip in this process
    --seed N             noise seed of the simulated chip (default: 0)
    --motion M           desk: the simulated chip lies on a desk; hand: it is
                         turned by hand through all three axes; calibration: it
                         goes through the calibration routine (default: desk)

WHAT IS PUBLISHED
    --mode MODE          operating mode, e.g. NDOF, IMUPlus, AMG (default: NDOF);
                         modes without fusion publish no orientation
    --rate HZ            samples per second, on a fixed grid (default: 100)
    --placement P        the chip's mounting placement, P0 to P7 (default: the
                         chip's own, P1)
    --frame-id ID        header.frame_id of every message (default: imu_link)
    --namespace NS       ROS namespace of the imu/ topics (default: none)
    --domain N           ROS domain id (default: ROS_DOMAIN_ID, else 0)
    --qos Q              reliable (default; also serves best-effort subscribers)
                         or sensor-data (best effort, as ROS 2's sensor QoS)
    --calibration-file PATH
                         loaded at start if present, saved once the chip is
                         fully calibrated
    --seconds S          stop after S seconds, at most 1e9 (default: at SIGINT
                         or SIGTERM)
    -v, --verbose        also print the driver's informational messages
    -h, --help           print this help

COVARIANCE OPTIONS (defaults from the chip's documented noise)
    --orientation-variance ROLL PITCH YAW    rad² on the diagonal
    --angular-velocity-variance V            (rad/s)² on the diagonal
    --linear-acceleration-variance V         (m/s²)² on the diagonal
    --magnetic-field-variance V              T² on the diagonal

ENVIRONMENT
    ROS_DOMAIN_ID        the default of --domain
    CYCLONEDDS_URI       Cyclone DDS configuration (network interfaces, peers)

EXIT STATUS
    0 stopped by a signal (also during bring-up) or after --seconds; 1 the
    chip could not be reached, DDS could not start, or a second signal cut a
    hung shutdown short; 2 a bad command line.
)";

// Longer runs than this (about 31 years) are refused: the end is kept in
// nanoseconds.
constexpr double MAX_SECONDS = 1e9;

enum Option : int {
    I2C = 1000, ADDRESS, UART, BAUD, SIMULATED, SEED, MOTION, MODE, RATE, PLACEMENT, FRAME_ID, NAMESPACE, DOMAIN,
    QOS, CALIBRATION_FILE, SECONDS, ORIENTATION_VARIANCE, ANGULAR_VELOCITY_VARIANCE, LINEAR_ACCELERATION_VARIANCE,
    MAGNETIC_FIELD_VARIANCE,
};

const option LONG_OPTIONS[] = {
    {"i2c", required_argument, nullptr, I2C},
    {"address", required_argument, nullptr, ADDRESS},
    {"uart", required_argument, nullptr, UART},
    {"baud", required_argument, nullptr, BAUD},
    {"simulated", no_argument, nullptr, SIMULATED},
    {"seed", required_argument, nullptr, SEED},
    {"motion", required_argument, nullptr, MOTION},
    {"mode", required_argument, nullptr, MODE},
    {"rate", required_argument, nullptr, RATE},
    {"placement", required_argument, nullptr, PLACEMENT},
    {"frame-id", required_argument, nullptr, FRAME_ID},
    {"namespace", required_argument, nullptr, NAMESPACE},
    {"domain", required_argument, nullptr, DOMAIN},
    {"qos", required_argument, nullptr, QOS},
    {"calibration-file", required_argument, nullptr, CALIBRATION_FILE},
    {"seconds", required_argument, nullptr, SECONDS},
    {"orientation-variance", required_argument, nullptr, ORIENTATION_VARIANCE},
    {"angular-velocity-variance", required_argument, nullptr, ANGULAR_VELOCITY_VARIANCE},
    {"linear-acceleration-variance", required_argument, nullptr, LINEAR_ACCELERATION_VARIANCE},
    {"magnetic-field-variance", required_argument, nullptr, MAGNETIC_FIELD_VARIANCE},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

const std::map<std::string, OpMode>& modes() {
    static const std::map<std::string, OpMode> names = {
        {"Config", OpMode::Config}, {"AccOnly", OpMode::AccOnly}, {"MagOnly", OpMode::MagOnly},
        {"GyroOnly", OpMode::GyroOnly}, {"AccMag", OpMode::AccMag}, {"AccGyro", OpMode::AccGyro},
        {"MagGyro", OpMode::MagGyro}, {"AMG", OpMode::AMG}, {"IMUPlus", OpMode::IMUPlus},
        {"Compass", OpMode::Compass}, {"M4G", OpMode::M4G}, {"NDOF_FMC_Off", OpMode::NDOF_FMC_Off},
        {"NDOF", OpMode::NDOF},
    };
    return names;
}

[[noreturn]] void refuse(const std::string& option, const std::string& value, const std::string& why) {
    throw UsageError("--" + option + ": " + why + ": '" + value + "'");
}

double finite_number(const std::string& option, const char* text) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value)) refuse(option, text, "not a number");
    return value;
}

double positive(const std::string& option, const char* text) {
    const double value = finite_number(option, text);
    if (value <= 0.0) refuse(option, text, "must be more than 0");
    return value;
}

double variance(const std::string& option, const char* text) {
    const double value = finite_number(option, text);
    if (value < 0.0) refuse(option, text, "a variance cannot be negative");
    return value;
}

unsigned long whole_number(const std::string& option, const char* text, unsigned long largest) {
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || value > largest) {
        refuse(option, text, "not a whole number from 0 to " + std::to_string(largest));
    }
    return value;
}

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
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name == "/") return "";
    for (std::size_t start = 1; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (!is_name_token(name.substr(start, end - start))) {
            refuse("namespace", text, "not a ROS namespace (letters, digits and _ between slashes)");
        }
        start = end + 1;
    }
    return name;
}

void parse_one(int code, const char* value, int argc, char** argv, Options& options) {
    switch (code) {
        case I2C: options.i2c = value; break;
        case ADDRESS: options.address = static_cast<std::uint8_t>(whole_number("address", value, 0x7F)); break;
        case UART: options.uart = value; break;
        case BAUD: {
            const unsigned long baud = whole_number("baud", value, 115200);
            if (baud != 9600 && baud != 115200) refuse("baud", value, "the chip talks at 9600 or 115200");
            options.baud = static_cast<std::int32_t>(baud);
            break;
        }
        case SIMULATED: options.simulated = true; break;
        case SEED: options.seed = static_cast<std::uint32_t>(whole_number("seed", value, 0xFFFFFFFFul)); break;
        case MOTION:
            if (!sim::motion_named(value, 0)) refuse("motion", value, "choose desk, hand or calibration");
            options.motion = value;
            break;
        case MODE: {
            const auto found = modes().find(value);
            if (found == modes().end()) refuse("mode", value, "not a mode (NDOF, IMUPlus, AMG, Compass, ...)");
            if (found->second == OpMode::Config) refuse("mode", value, "Config measures nothing: choose a mode to run in");
            options.mode = found->second;
            break;
        }
        case RATE: options.rate_hz = positive("rate", value); break;
        case PLACEMENT: {
            const std::string p = value;
            if (p.size() != 2 || (p[0] != 'P' && p[0] != 'p') || p[1] < '0' || p[1] > '7') {
                refuse("placement", value, "choose P0 to P7");
            }
            options.placement = p[1] - '0';
            break;
        }
        case FRAME_ID: options.frame_id = value; break;
        case NAMESPACE: options.ros_namespace = ros_namespace(value); break;
        case DOMAIN: options.domain = static_cast<std::uint32_t>(whole_number("domain", value, 0xFFFFFFFEul)); break;
        case QOS: {
            const std::string qos = value;
            if (qos != "reliable" && qos != "sensor-data") refuse("qos", value, "choose reliable or sensor-data");
            options.qos = qos == "reliable" ? Qos::Reliable : Qos::SensorData;
            break;
        }
        case CALIBRATION_FILE: options.calibration_file = value; break;
        case SECONDS:
            options.seconds = positive("seconds", value);
            if (*options.seconds > MAX_SECONDS) refuse("seconds", value, "at most 1e9 (about 31 years)");
            break;
        case ORIENTATION_VARIANCE: {
            // Three values: this one and the two that follow it (no permutation: "+" below).
            if (optind + 2 > argc) throw UsageError("--orientation-variance takes three values: ROLL PITCH YAW");
            options.variances.orientation = {variance("orientation-variance", value),
                                             variance("orientation-variance", argv[optind]),
                                             variance("orientation-variance", argv[optind + 1])};
            optind += 2;
            break;
        }
        case ANGULAR_VELOCITY_VARIANCE:
            options.variances.angular_velocity = variance("angular-velocity-variance", value);
            break;
        case LINEAR_ACCELERATION_VARIANCE:
            options.variances.linear_acceleration = variance("linear-acceleration-variance", value);
            break;
        case MAGNETIC_FIELD_VARIANCE:
            options.variances.magnetic_field = variance("magnetic-field-variance", value);
            break;
        case 'v': options.verbose = true; break;
        default: throw UsageError("unknown option");  // getopt has said which
    }
}

// What getopt refused, by name: a short option is named alone, not by the
// word it sits in ("-xv") or the word before it, which optind may still point past.
std::string misused_option(int code, char** argv) {
    const bool short_option = optopt > 0 && optopt < I2C;
    const std::string given = short_option ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
    if (code == ':' || (optopt != 0 && !short_option)) return "option " + given + " needs a value";
    return "unrecognised option: " + given;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv, const char* domain_default) {
    Options options;
    if (domain_default != nullptr && *domain_default != '\0') {
        options.domain = static_cast<std::uint32_t>(whole_number("domain (from ROS_DOMAIN_ID)", domain_default, 0xFFFFFFFEul));
    }
    bool i2c_given = false;
    optind = 0;  // 0, not 1: glibc then also forgets a cluster of short options left half read
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, "+vh", LONG_OPTIONS, nullptr)) != -1;) {
        if (code == 'h') {
            std::fputs(HELP, stdout);
            return std::nullopt;
        }
        if (code == '?' || code == ':') throw UsageError(misused_option(code, argv));
        i2c_given = i2c_given || code == I2C;
        parse_one(code, optarg, argc, argv, options);
    }
    if (optind < argc) throw UsageError(std::string("unexpected argument: ") + argv[optind]);
    if (static_cast<int>(i2c_given) + static_cast<int>(!options.uart.empty()) + static_cast<int>(options.simulated) > 1) {
        throw UsageError("choose one of --i2c, --uart and --simulated");
    }
    return options;
}

std::string mode_name(OpMode mode) {
    for (const auto& [name, value] : modes()) {
        if (value == mode) return name;
    }
    return "unknown";
}

std::string describe_bus(const Options& options) {
    if (options.simulated) {
        const std::string how = options.motion == "hand"          ? ", turned by hand"
                                : options.motion == "calibration" ? ", through the calibration routine"
                                                                  : "";
        return "the simulated chip (seed " + std::to_string(options.seed) + how + ")";
    }
    if (!options.uart.empty()) return options.uart + " at " + std::to_string(options.baud) + " baud";
    char address[8];
    std::snprintf(address, sizeof address, "0x%02x", options.address);
    return std::string(address) + " on " + options.i2c;
}

}  // namespace tarsio::ros2
