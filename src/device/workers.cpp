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
#include "os/stop_signal.hpp"
#include "os/unique_fd.hpp"

namespace tarsio {
namespace {

using Impl = BNO055::Impl;
using std::chrono::microseconds;

// The reader's thread keeps a reference to one of these, so an instance must live as long as that
// thread runs; the two below have static storage and do.
struct PollingMessages {
    const char* started;
    const char* read_failed;
    const char* stopped;
};

constexpr PollingMessages ALL_DATA_MESSAGES{"Starting background async reading thread...", "Async burst read failed",
                                            "Background async reading thread stopped."};
constexpr PollingMessages RAW_MESSAGES{"Starting background raw async reading thread...",
                                       "Raw burst async read failed", "Background raw async reading thread stopped."};
// Slept between deliveries, so the time of each read and callback comes on top of it.
constexpr std::chrono::milliseconds SIMULATED_INTERRUPT_INTERVAL{10};
// Bounds one wait for an edge. When the stop has no descriptor to wake the poll, this is how long
// a raised stop can go unnoticed.
constexpr int EDGE_POLL_TIMEOUT_MS = 100;
// Pause between exporting a line and opening its attributes, which the system has to create first.
constexpr std::chrono::milliseconds AFTER_EXPORT{100};
// Longer periods than this (a rate below about 1e-9 Hz) are taken as this.
constexpr double MAX_PERIOD_US = 1e15;

// Zero, negative, infinite and NaN rates have no period.
bool usable_rate(double rate_hz) { return std::isfinite(rate_hz) && rate_hz > 0.0; }

// Expects a rate that passed usable_rate. Fractions of a microsecond are cut off: 100 Hz gives
// 10000 us, 3 Hz gives 333333 us, and a rate above 1 MHz gives 0. The limit is applied before the
// cast because converting a double that does not fit the integer is undefined; a tiny rate whose
// quotient is infinite also fails the comparison and gets the limit.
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
    // An empty callback has to stay empty. Wrapped in the lambda it would test as set, and the
    // workers, which check run.callback before calling, would call it and get
    // std::bad_function_call for every sample.
    if (!callback) return {};
    return [callback = std::move(callback)](std::int64_t, const Sample& sample) { callback(sample); };
}

// A callback that throws ends neither its reader nor the program: the first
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

// Runs on the run's thread until its stop is raised, which also ends its
// sleep. A period in which a bracket holds the chip is skipped without a
// word: the bracket is no failure.
template <typename Sample, typename Read, typename AfterRead>
void polling_loop(Impl& impl, const PollingRun<Sample>& run, Read read, AfterRead after_read,
                  const PollingMessages& messages) {
    impl.log(LogLevel::Info, messages.started);
    // Carries the planned start from one period to the next; next_period_start gets the old value
    // and returns the new one.
    auto scheduled = monotonic_now();
    while (!run.stop.raised()) {
        const auto t0 = monotonic_now();
        std::optional<Sample> sample;
        bool skipped = false;
        {
            // The pass lives only in this block, so it is given up before the callback runs and a
            // slow callback does not hold the gate.
            const ReadPass pass(impl.gate, ReadPass::Skip);
            skipped = !pass;
            if (pass) sample = read();
        }
        // Taken before the callback and after_read, so their running time does not shift the
        // stamp.
        const std::int64_t time_ns = stamp_now();
        if (sample) {
            // The stop may have been raised while the read was under way; the sample is then
            // dropped.
            if (run.callback && !run.stop.raised()) hand_on(impl, run.callback, time_ns, *sample);
        } else if (!skipped && !run.stop.raised()) {
            // Reached without a sample: a skipped period and a read cut short by the stop stay
            // silent, and what remains is a failed read, which is warned about in the period it
            // happens. The loop then goes on with the next period.
            impl.log(LogLevel::Warning, messages.read_failed);
        }
        // Runs in every period, also after a skipped or failed read. It comes before the next
        // start is worked out, so its time counts as part of this period.
        after_read();
        scheduled = next_period_start(run.pacing, t0, scheduled, monotonic_now(), run.period);
        const auto now = monotonic_now();
        // When the work has used up the period, the planned start is not ahead and the next read
        // follows at once. With a start 4 ms ahead the thread sleeps 4 ms, or less if the stop is
        // raised. The sleep's result can be dropped because the loop condition asks the stop
        // itself.
        if (now < scheduled) static_cast<void>(sleep_for(scheduled - now, run.stop));
    }
    impl.log(LogLevel::Info, messages.stopped);
}

// Checks the rate, packs callback, period and pacing into a run, and hands that run to startReader
// along with the loop to execute. A rate of 0, for instance, fails with InvalidArgument before a
// run exists, and neither the slot nor `started` is touched.
template <typename Sample, typename Read, typename AfterRead>
bool start_polling(Impl& impl, ReaderSlot& slot, double rate_hz, Pacing pacing,
                   BNO055::StampedCallback<Sample> callback, Read read, AfterRead after_read,
                   const PollingMessages& messages, BNO055::ReaderStart* started) {
    if (!usable_rate(rate_hz)) {
        impl.fail(ErrorCode::InvalidArgument, "Invalid reading rate: " + std::to_string(rate_hz) +
                                                  " (a positive number of samples per second is needed)");
        return false;
    }
    auto run = std::make_shared<PollingRun<Sample>>();
    run->callback = std::move(callback);
    run->period = period_of(rate_hz);
    run->pacing = pacing;
    // Taken before the run is moved into startReader. Moving the shared_ptr leaves the object
    // where it is, so the reference stays good for as long as the run is kept alive, which must
    // cover the whole loop.
    const PollingRun<Sample>& own = *run;
    return impl.startReader(
        slot, std::move(run), [&impl, &own, read, after_read, &messages] {
            polling_loop<Sample>(impl, own, read, after_read, messages);
        },
        started);
}

}  // namespace

// The lambdas hold this Impl by pointer, so the reader has to be stopped before the Impl goes
// away; shutdown does that. Calibration saving is tied to this reader and is tried after each
// period's read.
bool Impl::startAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing,
                             ReaderStart* started) {
    return start_polling<AllData>(
        *this, async_reader, rate_hz, pacing, std::move(callback), [this] { return readAllData(); },
        [this] { autoSaveCalibration(); }, ALL_DATA_MESSAGES, started);
}

void Impl::stopAsyncReading(std::optional<ReaderStart> only) { stopReader(async_reader, only); }

// Same loop as the all-data reader but in its own slot, with nothing to do after a read.
bool Impl::startRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback, Pacing pacing,
                                ReaderStart* started) {
    return start_polling<RawSensorData>(
        *this, raw_reader, rate_hz, pacing, std::move(callback), [this] { return readRawSensorData(); }, [] {},
        RAW_MESSAGES, started);
}

void Impl::stopRawAsyncReading(std::optional<ReaderStart> only) { stopReader(raw_reader, only); }

// Neither chip nor pin is checked here. A wrong one is found on the worker's thread and reported
// through fail, so the result is no proof that the line was obtained.
bool Impl::startInterruptDrivenReading(std::string_view chip, int pin, StampedCallback<RawSensorData> callback) {
    auto run = std::make_shared<InterruptRun>();
    run->callback = std::move(callback);
    // Copied because the view may point to text of the caller's that is gone by the time the
    // worker reads it.
    run->gpio_chip = std::string(chip);
    run->gpio_pin = pin;
    InterruptRun& own = *run;
    return startReader(irq_reader, std::move(run), [this, &own] { runInterruptWorker(own); }, nullptr);
}

void Impl::stopInterruptDrivenReading() { stopReader(irq_reader, std::nullopt); }

// Runs on the interrupt reader's thread.
void Impl::runInterruptWorker(InterruptRun& run) {
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    bool transport_open = false;
    {
        // The lock covers only this look at transport and fd. The loops below last until the stop
        // and read the chip themselves, so they must not run with the mutex held.
        std::lock_guard<std::mutex> lock(bus_mutex);
        // Both must hold: a transport that is set but not the open bus leads to the GPIO path. The
        // choice is made once per start.
        transport_open = transport && fd == TRANSPORT_FD;
    }
    if (transport_open) {
        runSimulatedInterrupts(run);
    } else {
        runGpioInterrupts(run);
    }
}

// A caller's transport has no interrupt line: pretend one fires every 10 ms.
void Impl::runSimulatedInterrupts(InterruptRun& run) {
    while (!sleep_for(SIMULATED_INTERRUPT_INTERVAL, run.stop)) deliverInterruptSample(run);
    log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
}

// Reads one sample and passes it on. Unlike the polling loop it logs nothing when there is none:
// an edge that falls in a skipped pass or a failed read brings no callback and is not retried.
void Impl::deliverInterruptSample(InterruptRun& run) {
    std::optional<RawSensorData> sample;
    {
        const ReadPass pass(gate, ReadPass::Skip);
        if (pass) sample = readRawSensorData();
    }
    const std::int64_t time_ns = stamp_now();
    if (sample && run.callback && !run.stop.raised()) hand_on(*this, run.callback, time_ns, *sample);
}

// The character device wherever one exists; sysfs only on systems without.
void Impl::runGpioInterrupts(InterruptRun& run) {
    // The presence of a character device decides, not success with it: if the line request fails
    // there, sysfs is not tried.
    const std::vector<gpio::ChipInfo> chips = gpio::character_devices();
    if (chips.empty()) {
        runSysfsInterrupts(run);
    } else {
        runCharacterDeviceInterrupts(run, chips);
    }
}

namespace {

// The stop's descriptor, polled beside the line's; without one (no eventfd
// could be made) a stop waits for the poll's timeout.
int stop_descriptor(const Impl& impl, StopSignal& stop) {
    const int fd = stop.descriptor();
    if (fd < 0) impl.noteFailure(ErrorCode::Gpio, "no eventfd for the interrupt reader's stop", errno);
    return fd;
}

}  // namespace

void Impl::runCharacterDeviceInterrupts(InterruptRun& run, const std::vector<gpio::ChipInfo>& chips) {
    // An index into `chips`, which the caller keeps alive for the whole run, so the reference
    // taken below stays valid.
    const std::optional<std::size_t> chosen = gpio::choose_chip(chips, run.gpio_chip);
    if (!chosen) {
        stopItself(run);
        fail(ErrorCode::Gpio, "No GPIO chip named " + run.gpio_chip);
        return;
    }
    const gpio::ChipInfo& chip = chips[*chosen];
    const int line = run.gpio_pin;
    const std::string where = "GPIO line " + std::to_string(line) + " of " + chip.path;
    UniqueFd events = gpio::request_rising_edges(chip.path, line);
    if (!events) {
        // Saved at once, since stopItself and building the message may change errno.
        const int error = errno;
        stopItself(run);
        fail(ErrorCode::Gpio, "Failed to request " + where, error);
        return;
    }
    log(LogLevel::Info, "Waiting for rising edges on " + where + " (" + chip.label + ")");
    const int stop_fd = stop_descriptor(*this, run.stop);
    while (!run.stop.raised()) {
        // A false return only leads back to the stop check. One true return brings one read.
        if (gpio::await_edges(events.get(), stop_fd, EDGE_POLL_TIMEOUT_MS)) deliverInterruptSample(run);
    }
    events.close();  // releases the line
    log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

// A pin is a header GPIO number on both paths: on a controller whose sysfs
// numbers start elsewhere (512 on current kernels) the line is base + pin.
int Impl::sysfsNumber(const InterruptRun& run) const {
    const int pin = run.gpio_pin;
    const std::vector<gpio::ChipInfo> chips = gpio::sysfs_chips();
    const std::optional<std::size_t> chosen = gpio::choose_chip(chips, run.gpio_chip);
    // Without a matching chip the pin is taken as the sysfs number itself. The range test
    // subtracts instead of adding, so it cannot itself overflow for a base of 0 or more: with base
    // 512, pins up to 2147483135 are added (17 becomes 529) and larger ones are returned
    // unchanged.
    if (!chosen || pin > INT_MAX - chips[*chosen].base) return pin;
    return chips[*chosen].base + pin;
}

void Impl::runSysfsInterrupts(InterruptRun& run) {
    const int line = sysfsNumber(run);
    const std::string number = std::to_string(line);
    // True means the export file could be opened, not that the kernel took the number, so the
    // pause also happens for a line that was exported before.
    if (gpio::write_attribute(gpio::export_path(), number)) static_cast<void>(sleep_for(AFTER_EXPORT, run.stop));
    // The line is made an input before its edge is chosen, since the interrupt is watched on an
    // input. Neither result is checked; a line that is not there shows when its value file fails
    // to open.
    gpio::write_attribute(gpio::line_path(line, "direction"), "in");
    gpio::write_attribute(gpio::line_path(line, "edge"), "rising");
    UniqueFd value(::open(gpio::line_path(line, "value").c_str(), O_RDONLY | O_CLOEXEC));
    if (!value) {
        stopItself(run);
        fail(ErrorCode::Gpio, "Failed to open GPIO value sysfs file for interrupt monitoring");
        return;
    }
    char level = 0;
    // Consume the current level, so the first poll waits for a real edge.
    static_cast<void>(::read(value.get(), &level, 1));
    const int stop_fd = stop_descriptor(*this, run.stop);
    while (!run.stop.raised()) {
        // sysfs signals an edge as POLLPRI with POLLERR. The second entry lets a stop end the wait
        // early; poll ignores an entry whose descriptor is negative, and then the timeout does
        // that work.
        pollfd ready[] = {{value.get(), POLLPRI | POLLERR, 0}, {stop_fd, POLLIN, 0}};
        // Covers a timeout, an interrupted or failed poll, and a wake by the stop alone; each goes
        // back to the loop condition.
        if (::poll(ready, 2, EDGE_POLL_TIMEOUT_MS) <= 0 || (ready[0].revents & POLLPRI) == 0) continue;
        // sysfs wants the file re-read from its start to re-arm the edge.
        if (::lseek(value.get(), 0, SEEK_SET) < 0 || ::read(value.get(), &level, 1) < 0) continue;
        deliverInterruptSample(run);
    }
    // Closed before the line is given back, so no descriptor of ours is left on a line being
    // unexported.
    value.close();
    gpio::write_attribute(gpio::unexport_path(), number);
    log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

// Without a pacing argument the reader runs with Pacing::Delay; the raw overload below does the
// same.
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
    // No chip is named, so choose_chip gets an empty name to choose by.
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
