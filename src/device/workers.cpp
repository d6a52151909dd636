// Background workers: fixed-rate polling of the bursts, and reading on each
// rising edge of a GPIO interrupt line.
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "os/gpio_cdev.hpp"
#include "os/gpio_sysfs.hpp"
#include "device/impl.hpp"
#include "os/pacing.hpp"
#include "os/time_source.hpp"
#include "os/unique_fd.hpp"

namespace tarsio {
namespace {

using Impl = BNO055::Impl;
using std::chrono::microseconds;

struct PollingMessages {
    const char* started;
    const char* read_failed;
    const char* stopped;
    const char* reader;  // the reader by name, for its refusals
};

constexpr PollingMessages ALL_DATA_MESSAGES{"Starting background async reading thread...", "Async burst read failed",
                                            "Background async reading thread stopped.", "AllData reader"};
constexpr PollingMessages RAW_MESSAGES{"Starting background raw async reading thread...",
                                       "Raw burst async read failed", "Background raw async reading thread stopped.",
                                       "raw reader"};
// A start of a reader that runs already (a stream may own it) changes nothing.
bool refuse_running(const Impl& impl, const char* reader) {
    impl.fail(ErrorCode::InvalidArgument,
              std::string("The ") + reader + " already runs: stop it first (a stream may own it)");
    return false;
}

bool refuse_restart(const Impl& impl, const char* reader) {
    impl.fail(ErrorCode::InvalidArgument, std::string("The ") + reader + "'s own callback cannot start it again");
    return false;
}

constexpr std::chrono::milliseconds SIMULATED_INTERRUPT_INTERVAL{10};
constexpr int EDGE_POLL_TIMEOUT_MS = 100;
constexpr std::chrono::milliseconds AFTER_EXPORT{100};
// Longer periods than this (a rate below about 1e-9 Hz) are taken as this.
constexpr double MAX_PERIOD_US = 1e15;

// Zero, negative, infinite and NaN rates have no period.
bool usable_rate(double rate_hz) { return std::isfinite(rate_hz) && rate_hz > 0.0; }

microseconds period_of(double rate_hz) {
    const double us = 1e6 / rate_hz;
    return microseconds(static_cast<microseconds::rep>(us < MAX_PERIOD_US ? us : MAX_PERIOD_US));
}

// When a sample's transfer completed: the monotonic clock in nanoseconds.
std::int64_t stamp_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now().time_since_epoch()).count();
}

// A callback of the unstamped form, called with the sample alone.
template <typename Sample>
BNO055::StampedCallback<Sample> ignoring_stamp(std::function<void(const Sample&)> callback) {
    if (!callback) return {};
    return [callback = std::move(callback)](std::int64_t, const Sample& sample) { callback(sample); };
}

// A callback that throws ends neither its worker nor the program: the first
// failure is logged with its message, later ones at most once a minute.
template <typename Sample>
void hand_on(const Impl& impl, const BNO055::StampedCallback<Sample>& callback, std::int64_t time_ns,
             const Sample& sample) {
    try {
        callback(time_ns, sample);
    } catch (const std::exception& error) {
        impl.reportCallbackFailure(error.what());
    } catch (...) {
        impl.reportCallbackFailure("an exception of unknown type");
    }
}

// Runs on the worker's thread. A period in which a bracket holds the chip
// is skipped without a word: the bracket is no failure.
template <typename Sample, typename Read, typename AfterRead>
void polling_loop(Impl& impl, const std::atomic<bool>& running, microseconds period, Pacing pacing,
                  const BNO055::StampedCallback<Sample>& callback, Read read, AfterRead after_read,
                  const PollingMessages& messages) {
    impl.log(LogLevel::Info, messages.started);
    auto scheduled = monotonic_now();
    while (running) {
        const auto t0 = monotonic_now();
        std::optional<Sample> sample;
        bool skipped = false;
        {
            const ReadPass pass(impl.gate, ReadPass::Skip);
            skipped = !pass;
            if (pass) sample = read();
        }
        const std::int64_t time_ns = stamp_now();
        if (sample) {
            if (callback && running) hand_on(impl, callback, time_ns, *sample);
        } else if (!skipped) {
            impl.log(LogLevel::Warning, messages.read_failed);
        }
        after_read();
        scheduled = next_period_start(pacing, t0, scheduled, monotonic_now(), period);
        if (running && monotonic_now() < scheduled) sleep_for(scheduled - monotonic_now());
    }
    impl.log(LogLevel::Info, messages.stopped);
}

// The run flag of the worker whose thread this is; set by the worker itself.
thread_local const std::atomic<bool>* own_flag = nullptr;

bool on_own_thread(const std::atomic<bool>& running) { return own_flag == &running; }

// Joins a worker's thread, also one that ended by itself, unless a start
// holds its lock.
void collect(std::mutex& control, std::thread& thread) {
    std::lock_guard<std::mutex> lock(control);
    if (thread.joinable()) thread.join();
}

// Clears the worker's flag and collects its thread; with `only`, just while
// that start runs the worker. On a thread of one of the device's own
// workers it only clears the flag: two callbacks that each stop the other's
// worker (or close the device) would otherwise join each other for ever.
// Such a thread is collected by a later start, stop or destruction.
void stop_worker(bool on_a_worker, std::mutex& control, std::atomic<bool>& running, std::thread& thread,
                 const std::atomic<BNO055::ReaderStart>* start = nullptr,
                 std::optional<BNO055::ReaderStart> only = std::nullopt) {
    const auto owned = [&] { return !only || *start == *only; };
    if (on_a_worker) {
        if (owned()) running = false;
        return;
    }
    std::lock_guard<std::mutex> lock(control);
    if (!owned()) return;
    running = false;
    if (thread.joinable()) thread.join();
}

// Sets the flag and starts `body` on a new thread; the flag is cleared again
// if the thread cannot be created.
template <typename Body>
void launch(std::atomic<bool>& running, std::thread& thread, Body body) {
    running = true;
    try {
        thread = std::thread(body);
    } catch (...) {
        running = false;
        throw;
    }
}

// The fields of the device record that belong to one polling worker.
template <typename Sample>
struct PollingWorker {
    std::mutex& control;
    std::atomic<bool>& running;
    std::thread& thread;
    double& rate_hz;
    BNO055::StampedCallback<Sample>& callback;
    std::atomic<BNO055::ReaderStart>& start;
};

// A worker's own callback cannot start it again: its thread is still the
// one in use.
template <typename Sample, typename Read, typename AfterRead, typename End>
bool start_polling(Impl& impl, PollingWorker<Sample> worker, double rate_hz, Pacing pacing,
                   BNO055::StampedCallback<Sample> callback, Read read, AfterRead after_read,
                   const PollingMessages& messages, End end, BNO055::ReaderStart* started) {
    if (!usable_rate(rate_hz)) {
        impl.fail(ErrorCode::InvalidArgument, "Invalid reading rate: " + std::to_string(rate_hz) +
                                      " (a positive number of samples per second is needed)");
        return false;
    }
    if (on_own_thread(worker.running)) return refuse_restart(impl, messages.reader);
    std::lock_guard<std::mutex> lock(worker.control);
    if (worker.running) return refuse_running(impl, messages.reader);
    if (worker.thread.joinable()) worker.thread.join();  // one that stopped itself
    worker.rate_hz = rate_hz;
    worker.callback = std::move(callback);
    worker.start = ++impl.reader_starts;
    launch(worker.running, worker.thread,
           [&impl, worker, period = period_of(rate_hz), pacing, read, after_read, &messages, end] {
               own_flag = &worker.running;
               polling_loop<Sample>(impl, worker.running, period, pacing, worker.callback, read, after_read,
                                    messages);
               end();
           });
    if (started != nullptr) *started = worker.start;
    return true;
}

}  // namespace

bool Impl::startAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing,
                             ReaderStart* started) {
    if (refuseClosed()) return false;
    return start_polling<AllData>(
        *this,
        PollingWorker<AllData>{async_control, async_running, async_thread, async_rate_hz, async_callback,
                               async_start},
        rate_hz, pacing, std::move(callback), [this] { return readAllData(); }, [this] { autoSaveCalibration(); },
        ALL_DATA_MESSAGES, [this] { endWorker(); }, started);
}

void Impl::stopAsyncReading(std::optional<ReaderStart> only) {
    stop_worker(onOwnWorker(), async_control, async_running, async_thread, &async_start, only);
}

bool Impl::startRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback, Pacing pacing,
                                ReaderStart* started) {
    if (refuseClosed()) return false;
    return start_polling<RawSensorData>(
        *this,
        PollingWorker<RawSensorData>{raw_control, raw_running, raw_thread, raw_rate_hz, raw_callback, raw_start},
        rate_hz, pacing, std::move(callback), [this] { return readRawSensorData(); }, [] {}, RAW_MESSAGES,
        [this] { endWorker(); }, started);
}

void Impl::stopRawAsyncReading(std::optional<ReaderStart> only) {
    stop_worker(onOwnWorker(), raw_control, raw_running, raw_thread, &raw_start, only);
}

bool Impl::startInterruptDrivenReading(std::string_view chip, int pin, StampedCallback<RawSensorData> callback) {
    if (refuseClosed()) return false;
    if (on_own_thread(irq_running)) return refuse_restart(*this, "interrupt reader");
    std::lock_guard<std::mutex> lock(irq_control);
    if (irq_running) return refuse_running(*this, "interrupt reader");
    gpio_chip = std::string(chip);
    gpio_pin = pin;
    irq_callback = std::move(callback);
    if (irq_thread.joinable()) irq_thread.join();  // a worker that ended by itself
    launch(irq_running, irq_thread, [this] {
        own_flag = &irq_running;
        runInterruptWorker();
        endWorker();
    });
    return true;
}

void Impl::stopInterruptDrivenReading() { stop_worker(onOwnWorker(), irq_control, irq_running, irq_thread); }

Impl::OwnWorker Impl::ownWorker() noexcept {
    if (on_own_thread(async_running)) return {&async_thread, &async_control};
    if (on_own_thread(raw_running)) return {&raw_thread, &raw_control};
    if (on_own_thread(irq_running)) return {&irq_thread, &irq_control};
    return {};
}

bool Impl::onOwnWorker() noexcept { return ownWorker().thread != nullptr; }

void Impl::dispose(std::unique_ptr<Impl> impl) {
    const OwnWorker own = impl->ownWorker();
    impl->shutdown();  // on a worker's thread it only clears the flags
    if (own.thread == nullptr) return;
    // The other workers end after their current callback; none of them joins
    // another, so waiting for them here cannot close a cycle.
    if (own.thread != &impl->async_thread) collect(impl->async_control, impl->async_thread);
    if (own.thread != &impl->raw_thread) collect(impl->raw_control, impl->raw_thread);
    if (own.thread != &impl->irq_thread) collect(impl->irq_control, impl->irq_thread);
    {
        // A start that is still storing this thread object holds the lock.
        std::lock_guard<std::mutex> lock(*own.control);
        own.thread->detach();
    }
    impl->orphaned = true;
    static_cast<void>(impl.release());  // freed by endWorker on this thread
}

// A start that launched this worker may still be on its way out: its lock
// is taken once more before the record goes.
void Impl::endWorker() {
    if (!orphaned) return;
    shutdown();  // closes a bus that the last iteration may have reopened
    { std::lock_guard<std::mutex> wait(async_control); }
    { std::lock_guard<std::mutex> wait(raw_control); }
    { std::lock_guard<std::mutex> wait(irq_control); }
    delete this;
}

// Runs on the interrupt worker's thread.
void Impl::runInterruptWorker() {
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    bool transport_open = false;
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        transport_open = transport && fd == TRANSPORT_FD;
    }
    if (transport_open) {
        runSimulatedInterrupts();
    } else {
        runGpioInterrupts(gpio_pin);
    }
}

// A caller's transport has no interrupt line: pretend one fires every 10 ms.
void Impl::runSimulatedInterrupts() {
    while (irq_running) {
        sleep_for(SIMULATED_INTERRUPT_INTERVAL);
        deliverInterruptSample();
    }
    log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
}

void Impl::deliverInterruptSample() {
    std::optional<RawSensorData> sample;
    {
        const ReadPass pass(gate, ReadPass::Skip);
        if (pass) sample = readRawSensorData();
    }
    const std::int64_t time_ns = stamp_now();
    if (sample && irq_callback && irq_running) hand_on(*this, irq_callback, time_ns, *sample);
}

// The character device wherever one exists; sysfs only on systems without.
void Impl::runGpioInterrupts(int pin) {
    const std::vector<gpio::ChipInfo> chips = gpio::character_devices();
    if (chips.empty()) {
        runSysfsInterrupts(pin);
    } else {
        runCharacterDeviceInterrupts(chips, pin);
    }
}

void Impl::runCharacterDeviceInterrupts(const std::vector<gpio::ChipInfo>& chips, int line) {
    const std::optional<std::size_t> chosen = gpio::choose_chip(chips, gpio_chip);
    if (!chosen) {
        irq_running = false;
        fail(ErrorCode::Gpio, "No GPIO chip named " + gpio_chip);
        return;
    }
    const gpio::ChipInfo& chip = chips[*chosen];
    const std::string where = "GPIO line " + std::to_string(line) + " of " + chip.path;
    UniqueFd events = gpio::request_rising_edges(chip.path, line);
    if (!events) {
        const int error = errno;
        irq_running = false;
        fail(ErrorCode::Gpio, "Failed to request " + where, error);
        return;
    }
    log(LogLevel::Info, "Waiting for rising edges on " + where + " (" + chip.label + ")");
    while (irq_running) {
        if (gpio::await_edges(events.get(), EDGE_POLL_TIMEOUT_MS)) deliverInterruptSample();
    }
    events.close();  // releases the line
    log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

// A pin is a header GPIO number on both paths: on a controller whose sysfs
// numbers start elsewhere (512 on current kernels) the line is base + pin.
int Impl::sysfsNumber(int pin) const {
    const std::vector<gpio::ChipInfo> chips = gpio::sysfs_chips();
    const std::optional<std::size_t> chosen = gpio::choose_chip(chips, gpio_chip);
    if (!chosen || pin > INT_MAX - chips[*chosen].base) return pin;
    return chips[*chosen].base + pin;
}

void Impl::runSysfsInterrupts(int pin) {
    const int line = sysfsNumber(pin);
    const std::string number = std::to_string(line);
    if (gpio::write_attribute(gpio::export_path(), number)) sleep_for(AFTER_EXPORT);
    gpio::write_attribute(gpio::line_path(line, "direction"), "in");
    gpio::write_attribute(gpio::line_path(line, "edge"), "rising");
    UniqueFd value(::open(gpio::line_path(line, "value").c_str(), O_RDONLY | O_CLOEXEC));
    if (!value) {
        fail(ErrorCode::Gpio, "Failed to open GPIO value sysfs file for interrupt monitoring");
        irq_running = false;
        return;
    }
    char level = 0;
    // Consume the current level, so the first poll waits for a real edge.
    static_cast<void>(::read(value.get(), &level, 1));
    while (irq_running) {
        pollfd edge{value.get(), POLLPRI | POLLERR, 0};
        if (::poll(&edge, 1, EDGE_POLL_TIMEOUT_MS) <= 0 || (edge.revents & POLLPRI) == 0) continue;
        // sysfs wants the file re-read from its start to re-arm the edge.
        if (::lseek(value.get(), 0, SEEK_SET) < 0 || ::read(value.get(), &level, 1) < 0) continue;
        deliverInterruptSample();
    }
    value.close();
    gpio::write_attribute(gpio::unexport_path(), number);
    log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

bool BNO055::startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback) {
    return impl_->startAsyncReading(rate_hz, ignoring_stamp(std::move(callback)), Pacing::Delay);
}
bool BNO055::startAsyncReading(double rate_hz, std::function<void(const AllData&)> callback, Pacing pacing) {
    return impl_->startAsyncReading(rate_hz, ignoring_stamp(std::move(callback)), pacing);
}
bool BNO055::startStampedAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing) {
    return impl_->startAsyncReading(rate_hz, std::move(callback), pacing);
}
bool BNO055::startStampedAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing,
                                      ReaderStart* started) {
    return impl_->startAsyncReading(rate_hz, std::move(callback), pacing, started);
}
void BNO055::stopAsyncReading(ReaderStart started) { impl_->stopAsyncReading(started); }
void BNO055::stopAsyncReading() { impl_->stopAsyncReading(); }
bool BNO055::startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback) {
    return impl_->startRawAsyncReading(rate_hz, ignoring_stamp(std::move(callback)), Pacing::Delay);
}
bool BNO055::startRawAsyncReading(double rate_hz, std::function<void(const RawSensorData&)> callback,
                                  Pacing pacing) {
    return impl_->startRawAsyncReading(rate_hz, ignoring_stamp(std::move(callback)), pacing);
}
bool BNO055::startStampedRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback, Pacing pacing) {
    return impl_->startRawAsyncReading(rate_hz, std::move(callback), pacing);
}
bool BNO055::startStampedRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback, Pacing pacing,
                                         ReaderStart* started) {
    return impl_->startRawAsyncReading(rate_hz, std::move(callback), pacing, started);
}
void BNO055::stopRawAsyncReading(ReaderStart started) { impl_->stopRawAsyncReading(started); }
void BNO055::stopRawAsyncReading() { impl_->stopRawAsyncReading(); }
bool BNO055::startInterruptDrivenReading(int gpio_pin, std::function<void(const RawSensorData&)> callback) {
    return impl_->startInterruptDrivenReading({}, gpio_pin, ignoring_stamp(std::move(callback)));
}
bool BNO055::startInterruptDrivenReading(std::string_view gpio_chip, int line,
                                         std::function<void(const RawSensorData&)> callback) {
    return impl_->startInterruptDrivenReading(gpio_chip, line, ignoring_stamp(std::move(callback)));
}
bool BNO055::startStampedInterruptDrivenReading(std::string_view gpio_chip, int line,
                                                StampedCallback<RawSensorData> callback) {
    return impl_->startInterruptDrivenReading(gpio_chip, line, std::move(callback));
}
void BNO055::stopInterruptDrivenReading() { impl_->stopInterruptDrivenReading(); }

}  // namespace tarsio
