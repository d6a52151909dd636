/*
 * Plays the chip at its registers: two pages of bytes, the modes that lock or feed them, and the
 * silence after a reset or a mode change. A transfer first has to pass answering and
 * fault_injected; a read then brings the sample up to date in follow_motion and picks its bytes
 * with read_byte, while a write goes byte by byte through write_byte. Samples come from the
 * motion, by way of the calibration model and the error estimates, or straight from set_sample.
 * The entry points hold mutex_ and the helpers count on it; it does not recurse, so a helper must
 * not call an entry point.
 */
#include "tarsio/sim/chip.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace tarsio::sim {
namespace {

// Register addresses, written out here independently of the driver's own
// table so that a wrong address on either side shows up as a test failure.
// Page 0.
constexpr std::uint8_t CHIP_ID = 0x00;
constexpr std::uint8_t ACC_ID = 0x01;
constexpr std::uint8_t MAG_ID = 0x02;
constexpr std::uint8_t GYR_ID = 0x03;
constexpr std::uint8_t PAGE_ID = 0x07;
constexpr std::uint8_t ACC_DATA = 0x08;
constexpr std::uint8_t MAG_DATA = 0x0E;
constexpr std::uint8_t GYR_DATA = 0x14;
constexpr std::uint8_t EUL_DATA = 0x1A;
constexpr std::uint8_t QUA_DATA = 0x20;
constexpr std::uint8_t LIA_DATA = 0x28;
constexpr std::uint8_t GRV_DATA = 0x2E;
constexpr std::uint8_t TEMP = 0x34;
constexpr std::uint8_t CALIB_STAT = 0x35;
constexpr std::uint8_t UNIT_SEL = 0x3B;
constexpr std::uint8_t OPR_MODE = 0x3D;
constexpr std::uint8_t PWR_MODE = 0x3E;
constexpr std::uint8_t SYS_TRIGGER = 0x3F;
constexpr std::uint8_t TEMP_SOURCE = 0x40;
constexpr std::uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr std::uint8_t AXIS_MAP_SIGN = 0x42;
constexpr std::uint8_t OFFSETS_FIRST = 0x55;
constexpr std::uint8_t OFFSETS_LAST = 0x6A;
// Page 1 sensor configuration.
constexpr std::uint8_t ACC_CONFIG = 0x08;
constexpr std::uint8_t GYR_CONFIG_0 = 0x0A;
constexpr std::uint8_t GYR_CONFIG_1 = 0x0B;

constexpr std::uint8_t MODE_CONFIG = 0x00;
constexpr std::uint8_t POWER_SUSPEND = 0x02;
constexpr std::uint8_t TRIGGER_RESET = 0x20;

// Which operating modes run which sensor: bit n stands for mode n.
constexpr unsigned modes(std::initializer_list<int> list) {
    // modes({1, 4}) gives 0x12, bits 1 and 4.
    unsigned bits = 0;
    for (int mode : list) bits |= 1u << mode;
    return bits;
}
constexpr unsigned ACC_MODES = modes({1, 4, 5, 7, 8, 9, 10, 11, 12});
constexpr unsigned MAG_MODES = modes({2, 4, 6, 7, 9, 10, 11, 12});
constexpr unsigned GYR_MODES = modes({3, 5, 6, 7, 8, 11, 12});
constexpr unsigned FUSION_MODES = modes({8, 9, 10, 11, 12});
// The fusion modes whose heading comes from the magnetometer.
constexpr unsigned FIELD_HEADING_MODES = modes({9, 10, 11, 12});

// A mode nibble can also be 13 to 15, which run no sensor; the bound keeps the shift within the
// width of unsigned too.
bool runs(unsigned mode_set, std::uint8_t mode) { return mode < 13 && ((mode_set >> mode) & 1u) != 0; }

std::uint8_t low(std::int16_t v) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFF); }
std::uint8_t high(std::int16_t v) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8); }

constexpr double MAG_LSB = 16.0;  // counts per µT

// A write of the whole offsets block, not all zero: a saved profile restored.
bool holds_profile(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    // The run must reach the last offset register: 22 bytes from 0x55 end at 0x6A and pass, 21 do
    // not.
    if (reg > OFFSETS_FIRST || reg + len <= OFFSETS_LAST) return false;
    const std::uint8_t* block = data + (OFFSETS_FIRST - reg);
    return std::any_of(block, block + (OFFSETS_LAST - OFFSETS_FIRST + 1), [](std::uint8_t b) { return b != 0; });
}

// Byte `offset` of a run of 16-bit little-endian values.
std::uint8_t byte_of(const std::int16_t* values, int offset) {
    const std::int16_t value = values[offset / 2];
    return offset % 2 == 0 ? low(value) : high(value);
}

}  // namespace

Chip::Chip(Timing timing) : timing_(timing) { reset_registers(); }

Chip::Clock::time_point Chip::now() const { return clock_ ? clock_() : Clock::now(); }

// All zero means page 0, MODE_CONFIG and not suspended, so a chip fresh from a boot takes
// configuration writes and its sensor registers read 0 until a mode is set.
void Chip::reset_registers() {
    std::memset(page0_, 0, sizeof page0_);
    std::memset(page1_, 0, sizeof page1_);
    page0_[AXIS_MAP_CONFIG] = 0x24;
    page0_[UNIT_SEL] = 0x80;  // parts differ; the driver always writes it
    page1_[ACC_CONFIG] = 0x0D;
    page1_[GYR_CONFIG_0] = 0x38;
    page1_[PAGE_ID] = 0x01;
}

// Everything the chip has learned goes with the registers: levels, estimates and the current
// sample period. What was set from outside stays, such as the sensor errors, the motion, the fault
// settings and the trace.
void Chip::start_boot() {
    reset_registers();
    calibration_ = CalibrationModel{};
    estimates_ = ErrorEstimates{};
    sampled_period_ = -1;
    busy_until_ = now() + timing_.boot;
    // Kept apart from busy_until_, which later mode changes move on. The motion's time is thus 0
    // at the moment the boot ends, not when it begins.
    booted_at_ = busy_until_;
}

// The chip answers again at busy_until_ itself. A hung chip cannot be reset through SYS_TRIGGER,
// because that write gets no answer either.
bool Chip::answering(Clock::time_point now) const { return present_ && !hung_ && now >= busy_until_; }

// At most one cause is used up per transfer, the register's own count first, then fail_next_, then
// chance. Callers test answering before this, so a transfer that meets a silent chip costs no
// count. `reg` is the first register of the transfer; a longer read passing over fail_register_
// does not fail for it.
bool Chip::fault_injected(std::uint8_t reg) {
    const bool fault = [&] {
        if (fail_register_count_ > 0 && reg == fail_register_) {
            --fail_register_count_;
            return true;
        }
        if (fail_next_ > 0) {
            --fail_next_;
            return true;
        }
        if (failure_rate_ <= 0.0) return false;
        return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < failure_rate_;
    }();
    injected_faults_ += fault ? 1 : 0;
    return fault;
}

bool Chip::measuring() const {
    return page0_[OPR_MODE] != MODE_CONFIG && page0_[PWR_MODE] != POWER_SUSPEND;
}

// A read that touches the output registers sees the motion's sample of the
// current output period: two reads within one period read the same values.
void Chip::follow_motion(std::uint8_t reg, std::size_t len, Clock::time_point now) {
    // Only page 0 has outputs; on page 1 the same addresses are configuration. Two bytes from 0x07
    // reach 0x08 and count as touching them, one byte does not.
    if (!motion_ || page0_[PAGE_ID] != 0x00 || reg > CALIB_STAT || reg + len <= ACC_DATA) return;
    const auto since_boot = std::max(now - booted_at_, Clock::duration::zero());
    // Whole periods, rounded down: with a period of 10 ms, a read at 37 ms falls in period 3 and
    // gets the motion's sample at 30 ms.
    const std::int64_t period = since_boot / OUTPUT_PERIOD;
    // No real period is -1, so setting sampled_period_ to it makes the next output read sample
    // afresh.
    if (period == sampled_period_) return;
    sampled_period_ = period;
    truth_ = motion_->at(period * OUTPUT_PERIOD);
    Sample seen = truth_;
    disturb(seen);
    // Recorded outputs bring their own levels, so the calibration model, the sensor errors and the
    // estimates are all passed by. The magnetic disturbance is still added.
    if (motion_->carries_calibration()) {
        sample_ = seen;
        return;
    }
    // The levels follow what the board does, not what its own errors make it read.
    if (measuring()) calibration_.update(period * OUTPUT_PERIOD, seen);
    const std::uint8_t calib_stat = calibration_.calib_stat();
    // Outside a measuring mode the offset registers are left alone, so a block being written in
    // MODE_CONFIG is not overwritten by the estimates. While measuring they are refreshed here
    // alone, that is by reads of the outputs.
    if (measuring()) {
        estimates_.follow(errors_, calib_stat);
        const auto block = estimates_.block();
        std::copy(block.begin(), block.end(), page0_ + OFFSETS_FIRST);
    }
    sample_ = estimates_.measured(seen, errors_, runs(FIELD_HEADING_MODES, page0_[OPR_MODE] & 0x0F));
    // Set last, because the line before replaces sample_ as a whole.
    sample_.calib_stat = calib_stat;
}

void Chip::disturb(Sample& sample) const {
    for (int i = 0; i < 3; ++i) {
        // The sum is made in double and clamped before the cast, since converting a double outside
        // the range of int16_t is undefined. A disturbance of 2.5 µT adds 40 counts: 320 becomes
        // 360.
        const double counts = sample.mag[i] + std::round(disturbance_ut_[i] * MAG_LSB);
        sample.mag[i] = static_cast<std::int16_t>(std::clamp(counts, -32768.0, 32767.0));
    }
}

void Chip::flip_msbs(std::uint8_t* bytes, std::size_t len) {
    if (msb_flip_rate_ <= 0.0) return;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (std::size_t i = 0; i < len; ++i) {
        // The draw comes first and is made for every byte, even one whose top bit is already set,
        // so the random sequence depends on how many bytes are read and not on their values.
        if (uniform(flip_random_) >= msb_flip_rate_ || (bytes[i] & 0x80) != 0) continue;
        bytes[i] |= 0x80;
        ++msb_flips_;
    }
}

// Output registers hold data only while the mode runs the sensor behind them.
std::uint8_t Chip::output_byte(std::uint8_t reg) const {
    const std::uint8_t mode = page0_[OPR_MODE] & 0x0F;
    const bool on = measuring();
    const auto from = [&](const std::int16_t* values, std::uint8_t first, unsigned modes) -> std::uint8_t {
        // `reg - first` is the byte's place in its group: register 0x0F is byte 1 from MAG_DATA,
        // the high byte of the x field.
        return on && runs(modes, mode) ? byte_of(values, reg - first) : 0;
    };
    // The chain works only with the groups in ascending address order and with `reg` from ACC_DATA
    // to CALIB_STAT, which read_byte has checked. Temperature and CALIB_STAT answer in any mode.
    if (reg < MAG_DATA) return from(sample_.accel, ACC_DATA, ACC_MODES);
    if (reg < GYR_DATA) return from(sample_.mag, MAG_DATA, MAG_MODES);
    if (reg < EUL_DATA) return from(sample_.gyro, GYR_DATA, GYR_MODES);
    if (reg < QUA_DATA) return from(sample_.euler, EUL_DATA, FUSION_MODES);
    if (reg < LIA_DATA) return from(sample_.quat, QUA_DATA, FUSION_MODES);
    if (reg < GRV_DATA) return from(sample_.linear_accel, LIA_DATA, FUSION_MODES);
    if (reg < TEMP) return from(sample_.gravity, GRV_DATA, FUSION_MODES);
    if (reg == TEMP) return static_cast<std::uint8_t>(sample_.temp);
    return sample_.calib_stat;
}

std::uint8_t Chip::read_byte(std::uint8_t reg) const {
    if (reg >= 0x80) return 0;
    // PAGE_ID is visible from both pages and lives in page0_ alone, so it falls through to the
    // last line.
    if (page0_[PAGE_ID] == 0x01 && reg != PAGE_ID) return page1_[reg];
    switch (reg) {
        case CHIP_ID: return chip_id_;
        case ACC_ID: return 0xFB;
        case MAG_ID: return 0x32;
        case GYR_ID: return 0x0F;
        default: break;
    }
    if (reg >= ACC_DATA && reg <= CALIB_STAT) return output_byte(reg);
    return page0_[reg];
}

// Judged anew for each byte of a burst. A burst from OPR_MODE that leaves MODE_CONFIG with its
// first byte still gets as far as TEMP_SOURCE, but finds AXIS_MAP_CONFIG locked.
bool Chip::writable(std::uint8_t reg) const {
    const bool config = page0_[OPR_MODE] == MODE_CONFIG;
    if (reg == PAGE_ID) return true;
    if (page0_[PAGE_ID] == 0x01) {
        return config && (reg == ACC_CONFIG || reg == GYR_CONFIG_0 || reg == GYR_CONFIG_1);
    }
    switch (reg) {
        case OPR_MODE:
        case PWR_MODE:
        case SYS_TRIGGER:
        case TEMP_SOURCE: return true;
        case UNIT_SEL:
        case AXIS_MAP_CONFIG:
        case AXIS_MAP_SIGN: return config;
        default: return config && reg >= OFFSETS_FIRST && reg <= OFFSETS_LAST;
    }
}

// Returns false when the byte was dropped (locked or read-only register).
bool Chip::write_byte(std::uint8_t reg, std::uint8_t value, Clock::time_point now) {
    if (reg >= 0x80 || !writable(reg)) return false;
    if (reg == PAGE_ID) {
        page0_[PAGE_ID] = value & 0x01;
        return true;
    }
    if (page0_[PAGE_ID] == 0x01) {
        page1_[reg] = value;
        return true;
    }
    // The trigger byte itself is not stored: the reset has cleared the registers, and nothing
    // reads as still triggered afterwards.
    if (reg == SYS_TRIGGER && (value & TRIGGER_RESET) != 0) {
        start_boot();
        return true;
    }
    if (reg == OPR_MODE) {
        const std::uint8_t mode = value & 0x0F;
        // Writing the mode already set costs no time. A change silences the chip from the next
        // transfer on; the rest of this burst is still taken, since answering is asked once per
        // transfer.
        if (mode != page0_[OPR_MODE]) {
            busy_until_ = now + (mode == MODE_CONFIG ? timing_.enter_config : timing_.leave_config);
        }
        page0_[OPR_MODE] = mode;
        return true;
    }
    page0_[reg] = value;
    return true;
}

Outcome Chip::read(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = now();
    // On failure `out` is left untouched.
    if (!answering(at) || fault_injected(reg)) {
        record(Event::Read, reg, nullptr, 0, Outcome::NoResponse);
        return Outcome::NoResponse;
    }
    // Must precede the byte loop, so that all bytes of one transfer come from the same sample.
    follow_motion(reg, len, at);
    for (std::size_t i = 0; i < len; ++i) out[i] = read_byte(static_cast<std::uint8_t>(reg + i));
    // Flips touch the bytes sent, not the registers, and come before the trace entry, which
    // therefore shows what the reader got.
    flip_msbs(out, len);
    record(Event::Read, reg, out, len, Outcome::Ok);
    return Outcome::Ok;
}

Outcome Chip::write(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = now();
    if (!answering(at) || fault_injected(reg)) {
        record(Event::Write, reg, data, len, Outcome::NoResponse);
        return Outcome::NoResponse;
    }
    // Noted before the loop, because a byte of this very write may switch the page.
    const std::uint8_t page = page0_[PAGE_ID];
    bool all_taken = true;
    for (std::size_t i = 0; i < len; ++i) {
        // write_byte stands left of && so that the bytes after a dropped one are still tried.
        all_taken = write_byte(static_cast<std::uint8_t>(reg + i), data[i], at) && all_taken;
    }
    // One dropped byte makes the whole write Ignored, though the others have taken effect.
    const Outcome outcome = all_taken ? Outcome::Ok : Outcome::Ignored;
    // The levels are restored before load is given them; otherwise load would note the old ones,
    // and the restored levels would look like a rise that moves the estimates off the written
    // block.
    if (outcome == Outcome::Ok && page == 0x00 && holds_profile(reg, data, len)) calibration_.restore_profile();
    if (outcome == Outcome::Ok && page == 0x00 && reg <= OFFSETS_LAST && reg + len > OFFSETS_FIRST) {
        estimates_.load(page0_ + OFFSETS_FIRST, calibration_.calib_stat());  // the chip corrects with them at once
        sampled_period_ = -1;
    }
    if (tracing_) {
        // Not through record, which would name the page as it is after the write.
        trace_.push_back(TraceEntry{Event::Write, page, reg, std::vector<std::uint8_t>(data, data + len), outcome});
    }
    return outcome;
}

bool Chip::open_bus() {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event::Open, 0, nullptr, 0, bus_openable_ ? Outcome::Ok : Outcome::NoResponse);
    return bus_openable_;
}

void Chip::close_bus() {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event::Close, 0, nullptr, 0, Outcome::Ok);
}

void Chip::record(Event event, std::uint8_t reg, const std::uint8_t* bytes, std::size_t len, Outcome outcome) {
    if (!tracing_) return;
    trace_.push_back(TraceEntry{event, page0_[PAGE_ID], reg,
                                bytes ? std::vector<std::uint8_t>(bytes, bytes + len) : std::vector<std::uint8_t>{},
                                outcome});
}

void Chip::fail_next(int transfers) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces a count still running; zero or less ends the failures.
    fail_next_ = std::max(transfers, 0);
}

void Chip::fail_register(std::uint8_t reg, int transfers) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_register_ = reg;
    fail_register_count_ = std::max(transfers, 0);
}

void Chip::set_failure_rate(double probability, std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_rate_ = probability;
    // Reseeding makes the same transfers fail in every run. The bit flips draw from a generator of
    // their own, so switching them on does not shift the faults.
    random_.seed(seed);
}

void Chip::set_msb_flip_rate(double probability, std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    msb_flip_rate_ = probability;
    flip_random_.seed(seed);
}

void Chip::hang() {
    std::lock_guard<std::mutex> lock(mutex_);
    hung_ = true;
}

void Chip::pulse_reset_pin() {
    std::lock_guard<std::mutex> lock(mutex_);
    hung_ = false;
    start_boot();
}

void Chip::set_present(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Registers and calibration survive an absence: a chip that comes back carries on without a
    // boot.
    present_ = present;
}

void Chip::set_chip_id(std::uint8_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    chip_id_ = id;
}

void Chip::set_bus_openable(bool openable) {
    std::lock_guard<std::mutex> lock(mutex_);
    bus_openable_ = openable;
}

void Chip::set_boot_time(std::chrono::milliseconds boot) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read when a boot starts, so a boot under way keeps its length.
    timing_.boot = boot;
}

void Chip::set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty function brings back Clock::now. The clock is called with mutex_ held and must not
    // call this chip. busy_until_ and booted_at_ remain instants of the previous clock, so a clock
    // with another origin needs a boot to follow.
    clock_ = std::move(clock);
}

void Chip::power_cycle() {
    std::lock_guard<std::mutex> lock(mutex_);
    hung_ = false;  // a chip that locked up boots like any other
    start_boot();
}

void Chip::set_sample(const Sample& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken as given, without errors or estimates. With a motion set it lasts only until an output
    // read falls in a new period.
    sample_ = sample;
    truth_ = sample;
}

void Chip::set_sensor_errors(const SensorErrors& errors) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ = errors;
    sampled_period_ = -1;
}

SensorErrors Chip::sensor_errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

Sample Chip::truth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return truth_;
}

void Chip::set_motion(std::shared_ptr<Motion> motion) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new motion is asked for the time since the boot, not since this call.
    motion_ = std::move(motion);
    sampled_period_ = -1;
}

bool Chip::motion_finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return motion_ && motion_->finished();
}

void Chip::set_magnetic_disturbance(double x_ut, double y_ut, double z_ut) {
    std::lock_guard<std::mutex> lock(mutex_);
    disturbance_ut_ = {x_ut, y_ut, z_ut};
    sampled_period_ = -1;  // the next read measures it
}

Sample Chip::sample() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sample_;
}

void Chip::set_interrupt_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupt_listener_ = std::move(listener);
}

void Chip::raise_interrupt() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and called outside it, so that a listener may read the chip
        // without a deadlock. One replaced in between may still be called once.
        listener = interrupt_listener_;
    }
    if (listener) listener();
}

// The stored byte, with no regard to boot, faults or motion. Identity and output registers show 0
// here, since read_byte makes them up from elsewhere.
std::uint8_t Chip::peek(std::uint8_t page, std::uint8_t reg) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reg >= 0x80) return 0;
    if (reg == PAGE_ID) return page0_[PAGE_ID];
    return page == 1 ? page1_[reg] : page0_[reg];
}

bool Chip::booting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // True during a mode change as well, which shares busy_until_ with the boot.
    return now() < busy_until_;
}

std::vector<TraceEntry> Chip::trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

void Chip::clear_trace() {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
}

void Chip::set_tracing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries recorded so far are kept when tracing goes off.
    tracing_ = on;
}

std::uint64_t Chip::injected_faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return injected_faults_;
}

std::uint64_t Chip::msb_flips() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return msb_flips_;
}

}  // namespace tarsio::sim
