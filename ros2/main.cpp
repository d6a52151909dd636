// tarsio-ros2: a BNO055's samples as ROS 2 topics over DDS (see --help).
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "board.hpp"
#include "chip_services.hpp"
#include "clocks.hpp"
#include "options.hpp"
#include "parameter_services.hpp"
#include "publisher.hpp"
#include "serving_thread.hpp"
#include "shared_options.hpp"
#include "stop_signals.hpp"
#include "type_description_service.hpp"
#include "tarsio/folding_logger.hpp"

namespace {

using namespace tarsio;
using namespace tarsio::ros2;

constexpr const char* PROGRAM = "tarsio-ros2";
constexpr std::int64_t DIAGNOSTICS_PERIOD_NS = 1000000000;

// The wall time of a moment on the monotonic clock, the clock of the readers' stamps.
std::int64_t wall_time_of(std::int64_t monotonic_ns) {
    return monotonic_ns + (now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC));
}

void say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str()); }

// The driver's messages: held back during bring-up, so that a chip that cannot
// be reached gives one line; printed as they come after it, and on /rosout
// once the publisher is there.
class Messages {
public:
    explicit Messages(LogLevel least) : least_(least) {}

    void publish_to(Publisher& publisher) {
        std::lock_guard<std::mutex> lock(mutex_);
        publisher_ = &publisher;
    }

    void operator()(LogLevel level, std::string_view message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!live_) {
            if (level == LogLevel::Error && !first_error_) first_error_ = std::string(message);
            return;
        }
        if (level < least_) return;
        say(std::string(message));
        if (publisher_ != nullptr) publisher_->log(level, message, now_ns(CLOCK_REALTIME));
    }

    void go_live() {
        std::lock_guard<std::mutex> lock(mutex_);
        live_ = true;
    }

    std::optional<std::string> first_error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_error_;
    }

private:
    std::mutex mutex_;
    const LogLevel least_;
    Publisher* publisher_ = nullptr;  // outlives the messages' sources: the device's logger and the bring-up
    bool live_ = false;
    std::optional<std::string> first_error_;
};

// The chip's placement and calibration file, as at bring-up and after a reset.
void configure(BNO055& device, const Options& options) {
    if (options.placement) device.setPlacement(*options.placement);
    if (!options.calibration_file.empty()) {
        std::error_code ignored;
        if (std::filesystem::exists(options.calibration_file, ignored)) {
            static_cast<void>(device.loadCalibrationFile(options.calibration_file));  // a bad file says why itself
        }
        device.enableAutoCalibration(options.calibration_file);  // saved once fully calibrated
    }
}

// Bring-up: the chip in its mode, its placement and calibration file; false,
// with one line said, when it cannot be reached.
bool bring_up(BNO055& device, const Options& options, Messages& messages) {
    if (!device.begin(options.mode)) {
        const std::optional<std::string> error = messages.first_error();
        say(error && error->rfind("Failed to", 0) == 0 ? *error : "no BNO055 answered at " + describe_bus(options));
        return false;
    }
    messages.go_live();
    configure(device, options);
    return true;
}

// What the publishing reader reads of the settings that parameters change.
class LiveSettings {
public:
    explicit LiveSettings(const Options& options) : settings_{options.frame_id, options.mode, options.variances} {}
    ros::MessageSettings get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    void set(const Options& options) {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = {options.frame_id, options.mode, options.variances};
    }

private:
    mutable std::mutex mutex_;
    ros::MessageSettings settings_;
};

int run(const Options& options, StopSignals& stops) {
    Messages messages(options.least_shown);
    std::optional<Publisher> publisher;  // outlives the board, whose reader publishes
    Board board;
    try {
        board = open_board(options);
    } catch (const std::exception& error) {  // a recording that cannot be replayed, named with its reason
        say(error.what());
        return 1;
    }
    const std::unique_ptr<BNO055>& device = board.device;
    try {
        publisher.emplace(options);
    } catch (const DdsError& error) {
        say(std::string("DDS: ") + error.what());
        return 1;
    }
    messages.publish_to(*publisher);
    // A fault's repeats folded, so that a robot's journal gets a few lines of it, not one a period.
    const auto folder = std::make_shared<FoldingLogger>(
        [&messages](LogLevel level, std::string_view message) { messages(level, message); });
    device->setLogger(FoldingLogger::folding(folder));
    if (options.reset_line && !device->setResetLine(options.reset_line->chip, options.reset_line->line)) {
        say(device->lastError().message);
        return 1;
    }
    if (!bring_up(*device, options, messages)) return 1;

    LiveSettings settings(options);
    std::atomic<std::uint64_t> published{0};
    bool ended_before = false;  // the reader's own: a replay's last sample is published once, not held
    // With --seconds: the samples of S seconds from the first, S×R of them; the loop below ends with them.
    std::optional<std::int64_t> first_ns;
    std::atomic<std::int64_t> end{INT64_MAX};
    const auto publish_sample = [&](std::int64_t time_ns, const BNO055::AllData& sample) {
        if (options.seconds) {
            if (!first_ns) {
                first_ns = time_ns;
                end = time_ns + static_cast<std::int64_t>((*options.seconds + 0.5 / options.rate_hz) * 1e9);
            }
            const auto taken = static_cast<std::int64_t>(published.load(std::memory_order_relaxed));
            if (!options::within_run(*first_ns, time_ns, taken, *options.seconds, options.rate_hz)) return;
        }
        if (std::exchange(ended_before, board.replay_ended())) return;
        publisher->publish(ros::sampleMessages(sample, wall_time_of(time_ns), settings.get()));  // DDS's refusals are counted
        published.fetch_add(1, std::memory_order_relaxed);
    };
    // A parameter set while the node runs takes effect from the next sample.
    const auto apply = [&](const Options& before, const Options& after) -> std::string {
        if (after.mode != before.mode) {
            if (ros::publishesMagneticField(after.mode)) publisher->publish_magnetic_field();
            device->setMode(after.mode);
            if (device->getMode() != after.mode) return "the chip did not enter " + std::string(modeName(after.mode));
        }
        if (after.placement != before.placement && !device->setPlacement(*after.placement)) {
            return device->lastError().message;
        }
        settings.set(after);
        if (after.rate_hz != before.rate_hz) {
            device->stopAsyncReading();
            if (!device->startStampedAsyncReading(after.rate_hz, publish_sample, Pacing::Rate)) {
                return "the reader did not start again at " + std::to_string(after.rate_hz) + " Hz";
            }
        }
        return {};
    };
    ParameterServices parameters(publisher->participant(), options, apply, 1);
    const auto reset = [&]() -> Answer {
        // The file is loaded by configure() where it exists, not by begin(), which would
        // call a file not yet saved an error.
        device->disableAutoCalibration();
        if (!device->reset()) return {false, device->lastError().message};
        configure(*device, parameters.current());
        return {true, "reset the chip and brought it up again in " + std::string(modeName(parameters.current().mode))};
    };
    ChipServices chip_services(
        publisher->participant(), options, 100,
        [&] { return save_calibration(*device, options.calibration_file); },
        [&] { return load_calibration(*device, options.calibration_file); }, reset);
    std::optional<TypeDescriptionService> type_descriptions;  // rcl gives every node one from Iron on
    if (options.distro == RosDistro::IronOrLater) type_descriptions.emplace(publisher->participant(), options, 200);
    std::vector<const Entity*> readers = parameters.readers(), writers = parameters.writers();
    for (const Entity* reader : chip_services.readers()) readers.push_back(reader);
    for (const Entity* writer : chip_services.writers()) writers.push_back(writer);
    if (type_descriptions) {
        readers.push_back(&type_descriptions->request_reader());
        writers.push_back(&type_descriptions->reply_writer());
    }
    publisher->announce(readers, writers);
    parameters.announce();
    if (!device->startStampedAsyncReading(options.rate_hz, publish_sample, Pacing::Rate)) {
        say("the reader did not start");
        return 1;
    }
    std::optional<ServingThread> serving;  // ended first: a set it answers may start the reader again
    serving.emplace(publisher->participant(), readers, [&] {
        parameters.serve();
        chip_services.serve();
        if (type_descriptions) type_descriptions->serve();
    });
    stops.bring_up_done();
    const std::string hardware_id = ros::hardwareIdAt(describe_bus(options));
    const std::int64_t start = now_ns(CLOCK_MONOTONIC);
    if (options.seconds) {  // until the first sample sets it: a chip that gives none still ends
        std::int64_t unset = INT64_MAX;
        end.compare_exchange_strong(unset, start + static_cast<std::int64_t>((*options.seconds + 1.0) * 1e9));
    }
    const auto counters_now = [&] { return ros::chipCounters(*device, published.load(), publisher->writeFailures()); };
    ros::ChipCounters before = counters_now();
    std::int64_t interval_start = start;
    for (std::int64_t tick = start + DIAGNOSTICS_PERIOD_NS;; tick += DIAGNOSTICS_PERIOD_NS) {
        if (stops.wait_until(std::min(tick, end.load())) || tick >= end || board.replay_ended()) break;
        folder->tick();
        const ros::ChipCounters now = counters_now();
        const std::int64_t now_monotonic = now_ns(CLOCK_MONOTONIC);
        const double seconds = static_cast<double>(now_monotonic - interval_start) * 1e-9;
        const Options current = parameters.current();
        publisher->publish(ros::diagnosticArray(
            ros::chipStatus(before, now, seconds, current.mode, current.rate_hz, hardware_id),
            wall_time_of(now_monotonic)));
        before = now;
        interval_start = now_monotonic;
    }
    serving.reset();
    device->stopAsyncReading();
    std::printf("published %llu samples\n", static_cast<unsigned long long>(published.load()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = parse_options(argc, argv, std::getenv("ROS_DOMAIN_ID"), std::getenv("ROS_DISTRO"));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, error.what(), PROGRAM);
        return 2;
    }
    if (!options) return 0;
    // SIGINT and SIGTERM are taken by the signal thread alone: blocked here,
    // before any thread starts, so every thread inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (const int error = pthread_sigmask(SIG_BLOCK, &stops, nullptr); error != 0) {
        say(std::string("blocking signals: ") + std::strerror(error));
        return 1;
    }
    StopSignals stop_signals(stops, &end_process_now);
    return run(*options, stop_signals);
}
