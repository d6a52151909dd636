// The per-device state record and the bus operations every device call rests on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/configuration_gate.hpp"
#include "device/readers.hpp"
#include "os/gpio_chips.hpp"
#include "device/sample_checks.hpp"
#include "tarsio/bno055.hpp"
#include "os/time_source.hpp"
#include "os/unique_fd.hpp"

namespace tarsio {

// Marks an open caller transport in `fd`; never a real descriptor.
constexpr int TRANSPORT_FD = 999;

// The library's own types: hidden even where an enclosing class is exported.
#define TARSIO_PRIVATE __attribute__((visibility("hidden")))

// The per-device record; its functions are the library's own, not part of
// its interface.
struct TARSIO_PRIVATE BNO055::Impl {
    bool use_uart = false;
    std::string uart_port = "/dev/ttyUSB0";
    std::int32_t uart_baud = 115200;
    double uart_timeout = 0.1;
    bool uart_low_latency = false;
    // Replies the serial line may still deliver for earlier attempts; bus_mutex held.
    enum class StrayReply : std::uint8_t {
        None,
        OfFailedAttempt,  // a failed attempt's reply may still come: drain the line first
        Unseen,           // ...it did not come while draining, so the attempt after the drain may
                          // take it for its answer, and that attempt's own reply may follow:
                          // drain again before the next request
    };
    StrayReply uart_stray_reply = StrayReply::None;
    std::uint8_t i2c_address = 0;
    std::string i2c_device;
    int fd = -1;

    std::mutex bus_mutex;
    // Swapped whole by setLogger while other threads may be logging; a
    // message in flight keeps the logger it started with alive. Silenced
    // for good by a destruction on a reader's thread, which waits for the
    // messages in flight. log_mutex held for the three.
    mutable std::mutex log_mutex;
    mutable std::condition_variable log_idle;
    std::shared_ptr<const Logger> logger;
    mutable int logs_in_flight = 0;
    bool silenced = false;
    // No message reaches the logger once this returns.
    void silenceLogger() noexcept;
    std::uint32_t write_failures = 0;
    std::uint32_t read_failures = 0;
    std::uint32_t reconnect_attempts = 0;
    // Samples the invariants refused and reads verification could not settle.
    RefusalWatch refusals;
    // Every read confirmed by a second one before it is taken.
    std::atomic<bool> read_verification{false};
    // Set by setReadVerification: the caller's choice, which automatic
    // verification (on a bus shown to corrupt) never overrides.
    std::atomic<bool> read_verification_chosen{false};
    // The chip's reset input (active low) on a GPIO character device, held
    // high while requested; empty when the caller named none. bus_mutex held.
    UniqueFd reset_line;

    // Chip configuration written back by reconnect(), which may run on a
    // worker thread while a caller changes it: the scalars are atomic, and
    // cached_offsets is written and read with bus_mutex held.
    std::atomic<OpMode> current_mode{OpMode::Config};
    // The operating mode enterNormalMode wakes the chip into: the last one
    // begin or setMode chose, which a suspend's pass through Config keeps.
    std::atomic<OpMode> wake_mode{OpMode::Config};
    std::atomic<std::uint8_t> axis_remap{0x24};
    std::atomic<std::uint8_t> axis_sign{0x00};
    std::atomic<bool> ext_crystal{false};
    std::atomic<std::uint8_t> unit_sel{0x00};
    std::atomic<bool> offsets_valid{false};
    OffsetsBlock cached_offsets{};
    // begin(AMG) set the page-1 sensor configuration; a reconnect sets it again.
    std::atomic<bool> amg_sensor_config{false};
    // The chip's mode as the driver last set or read it; UNKNOWN_MODE before
    // either (a chip another program runs may be in any mode).
    static constexpr std::uint8_t UNKNOWN_MODE = 0xFF;
    std::atomic<std::uint8_t> known_mode{UNKNOWN_MODE};
    std::atomic<bool> config_mode_reported{false};
    // A reconnect did not finish its restore: the chip's configuration is not
    // known to be the cached one until a reconnect succeeds.
    std::atomic<bool> restore_pending{false};
    // When the readings next compare the chip's OPR_MODE with current_mode,
    // in nanoseconds of the driver's clock. Not before a begin has set the
    // chip's configuration: until then there is nothing to hold.
    std::atomic<std::int64_t> next_mode_check{std::numeric_limits<std::int64_t>::max()};
    int silent_mode_checks = 0;  // bus_mutex held: mode checks in a row the chip did not answer

    // Held through every mode change and every configuration bracket, so
    // that brackets never interleave; recursive, as brackets change modes.
    std::recursive_mutex config_mutex;
    // Closed while a bracket (a mode change is one) is open: reads of other
    // threads wait for it, workers skip it.
    ConfigurationGate gate;
    int bracket_depth = 0;  // config_mutex held

    std::unique_ptr<Transport> transport;

    // The readers: their threads and run flags, and the lifecycle over them
    // (device/readers.hpp). Each run's callback, rate, pacing, chip and pin
    // live in its run record, which its thread owns.
    std::thread async_thread;
    std::atomic<bool> async_running{false};
    std::thread raw_thread;
    std::atomic<bool> raw_running{false};
    std::thread irq_thread;
    std::atomic<bool> irq_running{false};
    ReaderSlot async_reader{"AllData reader", async_thread, async_running};
    ReaderSlot raw_reader{"raw reader", raw_thread, raw_running};
    ReaderSlot irq_reader{"interrupt reader", irq_thread, irq_running};

    std::string auto_calibration_path;
    bool auto_calibration_enabled = false;
    bool auto_calibration_saved = false;
    // Offsets read for an auto-save whose file write has not succeeded yet:
    // later periods retry the write alone, without bracketing the chip.
    std::optional<OffsetsBlock> auto_calibration_pending;
    // Counts begins, so that a save begun before one cannot mark the
    // calibration after it as saved.
    unsigned auto_calibration_generation = 0;
    // When an auto-save failure was last logged; repeats are held back.
    std::optional<MonotonicClock::time_point> auto_save_failure_logged;

    // The control lock: the readers' states and runs, `closed` as starts see
    // it, the threads left to collect and the count of runs not ended.
    std::mutex control;
    std::condition_variable control_changed;  // a run ended
    std::vector<UncollectedThread> uncollected;
    int live_runs = 0;
    // Set by a destruction on a reader's thread: the last run to end frees the record.
    bool orphaned = false;
    // Numbers the readers' starts, so that each names its own.
    BNO055::ReaderStart reader_starts = 0;
    // Guards the auto-calibration fields, which the AllData worker reads
    // while callers may change them.
    mutable std::mutex calibration_mutex;

    // Single attempts; the caller holds bus_mutex. Only open_i2c logs.
    bool open_i2c();
    void close_bus();
    bool read8_raw(std::uint8_t reg, std::uint8_t& value);
    bool write8_raw(std::uint8_t reg, std::uint8_t value);
    bool writeLen_raw(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len);
    bool readLen_raw(std::uint8_t reg, std::uint8_t* buf, std::uint8_t len);
    bool uart_read_exact(std::uint8_t* buf, int n);
    // One attempt of a read as the retry loops make it: a single transfer,
    // or with read verification as many as it takes to settle the bytes.
    bool read8_attempt(std::uint8_t reg, std::uint8_t& value);
    bool readLen_attempt(std::uint8_t reg, std::uint8_t* buf, std::uint8_t len);
    // Pulses the reset line low, when there is one; false when there is none
    // or the line refused. bus_mutex held.
    bool pulseResetLine();

    // Retrying operations; called without bus_mutex held.
    bool write8(std::uint8_t reg, std::uint8_t value, int retries);
    bool read8(std::uint8_t reg, std::uint8_t& value, int retries);
    bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t len, int retries);
    bool readLen(std::uint8_t reg, std::uint8_t* buf, std::uint8_t len, int retries);
    // Reopen, reset and restore the cached configuration; bus_mutex held.
    bool reconnect();

    void log(LogLevel level, std::string_view message) const noexcept;
    // A failure for good: the Error line `what`, then ": " and the system's
    // reason for `error` (none when `error` is 0), kept as the last error.
    void fail(ErrorCode code, std::string_view what, int error = 0) const noexcept;
    // A failure that is logged as a Warning, or not at all, kept as the last error.
    void noteFailure(ErrorCode code, std::string_view what, int error = 0) const noexcept;
    // After close(): the call fails with the Error line "the device is closed".
    bool refuseClosed() const noexcept;
    // A transfer after close(): false, with the last error set and no line
    // (the operation that asked for it logs one).
    bool closedTransfer() const noexcept;
    // Set by close(); every operation refuses from then on.
    std::atomic<bool> closed{false};
    mutable std::mutex last_error_mutex;
    mutable LastError last_error;  // last_error_mutex held
    // Why the bus last failed to open, until it opens: the cause of the
    // transfer, detection and reconnect failures that follow, which then
    // report it as theirs. last_error_mutex held.
    mutable LastError open_failure;
    void busOpened() const noexcept;
    // A worker's callback threw `what`: logged the first time, then at most
    // once a minute.
    void reportCallbackFailure(std::string_view what) const noexcept;
    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();
    static constexpr std::chrono::seconds CALLBACK_FAILURE_LOG_INTERVAL{60};
    // When a callback failure was last logged, in nanoseconds of the driver's clock.
    mutable std::atomic<std::int64_t> callback_failure_logged{NEVER};
    // Counts one refused sample or unsettled read, and warns when they come
    // often.
    void refuseSample() noexcept;
    // Whether `len` bytes read from `reg` keep the invariants of the mode in
    // use; a refusal when they do not.
    bool keepsInvariants(std::uint8_t reg, const std::uint8_t* bytes, std::size_t len) noexcept;
    void setLogger(Logger new_logger);
    // Keeps `block` as the offsets a reconnect writes back.
    void cacheOffsets(const OffsetsBlock& block);

    // Device operations that both the public class and the workers run. The
    // workers hold a pointer to this record, which stays put when the
    // owning BNO055 object is moved.
    // False when the write of OPR_MODE failed for good.
    bool setMode(OpMode mode);
    // Compares the chip's mode with current_mode about once a second, and
    // at once after an implausible sample; a chip found at other settings
    // (it reset itself) gets the cached configuration back. False when that
    // happened: the reading in hand came from the unconfigured chip.
    bool configurationHeld() noexcept;
    bool checkConfiguration() noexcept;
    // Warns, once per device, of reads from a chip known to be in Config
    // mode: its outputs hold zeros there, not data.
    void reportConfigModeRead() noexcept;
    // The next check comes one interval from now; begin starts the watch.
    void scheduleModeCheck() noexcept;
    void stopWatching() noexcept;
    bool watching() const noexcept;
    CalibrationStatus getCalibrationStatus();
    // Reads the block `reads` times in one bracket; false unless all agree.
    // A block bound for a file is read twice, so that a corrupted read can
    // never become the stored calibration.
    bool getSensorOffsets(OffsetsBlock& block, int reads);
    static constexpr int READS_FOR_SAVE = 2;
    bool lostCachedOffsets(const OffsetsBlock& block);
    void setSensorOffsets(const OffsetsBlock& block);
    // The bursts as a caller reads them: after a bracket under way.
    std::optional<AllData> getAllDataNoexcept() noexcept;
    std::optional<RawSensorData> getRawSensorDataNoexcept() noexcept;
    // The bursts themselves, for a reader that holds its pass.
    std::optional<AllData> readAllData() noexcept;
    std::optional<RawSensorData> readRawSensorData() noexcept;
    bool saveCalibrationFile(std::string_view path);
    bool loadCalibrationFile(std::string_view path);
    void autoLoadCalibration();
    void autoSaveCalibration();

    // `started`, when given, is set to the start made.
    bool startAsyncReading(double rate_hz, StampedCallback<AllData> callback, Pacing pacing,
                           ReaderStart* started = nullptr);
    void stopAsyncReading(std::optional<ReaderStart> only = std::nullopt);
    bool startRawAsyncReading(double rate_hz, StampedCallback<RawSensorData> callback, Pacing pacing,
                              ReaderStart* started = nullptr);
    void stopRawAsyncReading(std::optional<ReaderStart> only = std::nullopt);
    // An empty `chip` asks for the one that carries the header pins.
    bool startInterruptDrivenReading(std::string_view chip, int pin, StampedCallback<RawSensorData> callback);
    void stopInterruptDrivenReading();

    // The lifecycle of device/readers.hpp. A start of `slot` with `run`,
    // whose thread runs `body`; false, with the reason logged, when refused.
    bool startReader(ReaderSlot& slot, std::shared_ptr<Run> run, std::function<void()> body,
                     ReaderStart* started);
    void stopReader(ReaderSlot& slot, std::optional<ReaderStart> only);
    // A run that cannot go on stops itself: its reader is Stopping from here.
    void stopItself(const Run& run) noexcept;
    // Marks the device closed and stops every reader: on a caller's thread
    // it returns once they have ended.
    void closeReaders();
    // Ends a record's life: readers stopped and the record freed at once, or,
    // on a reader's thread, left to the last of its runs to end.
    static void dispose(std::unique_ptr<Impl> impl);

private:
    std::array<ReaderSlot*, 3> readerSlots() noexcept { return {&async_reader, &raw_reader, &irq_reader}; }
    // Raises the signal of the slot's run if it runs; control held.
    void tellToStop(ReaderSlot& slot) noexcept;
    // The threads of ended runs, taken out to be joined; control held.
    std::vector<std::thread> takeEndedThreads();
    void runReader(const std::shared_ptr<Run>& run, const std::function<void()>& body);
    void endRun(Run& run);
    // Closes the bus for good.
    void closeBus() noexcept;
    void runInterruptWorker(InterruptRun& run);
    void runSimulatedInterrupts(InterruptRun& run);
    void runGpioInterrupts(InterruptRun& run);
    void runCharacterDeviceInterrupts(InterruptRun& run, const std::vector<gpio::ChipInfo>& chips);
    void runSysfsInterrupts(InterruptRun& run);
    int sysfsNumber(const InterruptRun& run) const;
    // One raw burst handed to the callback, if it arrived and the run goes on.
    void deliverInterruptSample(InterruptRun& run);
};

// One configuration bracket of a device: holds its configuration lock and
// (outermost only) keeps the reads of other threads off the chip meanwhile.
class TARSIO_PRIVATE ConfigBracket {
public:
    explicit ConfigBracket(BNO055::Impl& impl) : impl_(impl), lock_(impl.config_mutex) {
        if (impl_.bracket_depth++ == 0) impl_.gate.close();
    }
    ~ConfigBracket() {
        if (--impl_.bracket_depth == 0) impl_.gate.open();
    }
    ConfigBracket(const ConfigBracket&) = delete;
    ConfigBracket& operator=(const ConfigBracket&) = delete;

private:
    BNO055::Impl& impl_;
    std::lock_guard<std::recursive_mutex> lock_;
};

// True, with an Error line, when `mode` is none of the chip's operating modes.
bool refuse_invalid_mode(const BNO055::Impl& impl, OpMode mode);

}  // namespace tarsio
