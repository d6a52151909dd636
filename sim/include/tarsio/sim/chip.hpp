// A register-level model of the BNO055 for tests and for trying the library
// without hardware. Thread-safe: fronts (a Transport, a serial peer, an
// i2c-dev emulation) may call it from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "tarsio/sim/calibration_model.hpp"
#include "tarsio/sim/sample.hpp"
#include "tarsio/sim/sensor_errors.hpp"

namespace tarsio::sim {

/// What the chip did with one transfer.
enum class Outcome : std::uint8_t {
    Ok,          ///< acknowledged and carried out
    Ignored,     ///< acknowledged, but a locked or read-only register kept its value
    NoResponse,  ///< not acknowledged: absent, booting, switching modes or an injected fault
};

enum class Event : std::uint8_t { Read, Write, Open, Close };

/// One entry of the transfer trace. Open and Close are bus events of a front.
struct TraceEntry {
    Event event;  ///< what happened
    std::uint8_t page;  ///< the register page at the time
    std::uint8_t reg;  ///< the first register
    std::vector<std::uint8_t> bytes;  ///< written bytes, or the bytes read back
    Outcome outcome;  ///< what the chip did with it
};

/// A source of what the sensors measure, asked on each read of the output
/// registers with the time since the chip last finished booting. Called with
/// the chip's lock held, so it must not call back into the chip.
class Motion {
public:
    virtual ~Motion() = default;
    /// What the sensors measure `since_boot` after the chip's boot.
    virtual Sample at(std::chrono::nanoseconds since_boot) = 0;
    /// True when the samples carry their own CALIB_STAT (a recording played
    /// back); otherwise the chip's CalibrationModel gives it.
    virtual bool carries_calibration() const { return false; }
    /// True once a motion with an end (a recording played once) has given
    /// its last sample.
    virtual bool finished() const { return false; }
};

/// How long the chip takes to boot and to switch modes.
struct Timing {
    std::chrono::milliseconds boot{650};        ///< from reset until the chip answers
    std::chrono::milliseconds enter_config{19};  ///< any mode to Config
    std::chrono::milliseconds leave_config{7};   ///< Config to an operating mode
};

/// The simulated chip: its register file, its timing and the faults it can be given.
class Chip {
public:
    static constexpr std::uint8_t BNO055_ID = 0xA0;  ///< CHIP_ID of a BNO055

    /// A chip fresh from power-on, in configuration mode, without motion.
    explicit Chip(Timing timing = Timing{});

    /// Bus transactions as a front sees them: auto-incrementing register runs.
    Outcome read(std::uint8_t reg, std::uint8_t* out, std::size_t len);
    /// Writes `len` registers from `reg` on, as a bus transfer.
    Outcome write(std::uint8_t reg, const std::uint8_t* data, std::size_t len);
    /// Bus events of a front; open fails while the bus is made unopenable.
    bool open_bus();
    /// A front closed its bus.
    void close_bus();

    /// Faults.
    void fail_next(int transfers);
    /// Fails the next `transfers` transfers that start at register `reg`.
    void fail_register(std::uint8_t reg, int transfers);
    /// Every transfer fails with `probability`, drawn from a generator seeded with `seed`.
    void set_failure_rate(double probability, std::uint32_t seed);
    /// Each byte read comes back with bit 7 set with this probability while
    /// the transfer still succeeds, as on a host controller that mishandles
    /// clock stretching; 0 turns it off. The trace shows the bytes as read.
    void set_msb_flip_rate(double probability, std::uint32_t seed);
    /// A chip that hangs: it answers nothing until its reset pin is pulsed
    /// or its power is cycled.
    void hang();
    /// A low pulse on the reset pin (nRESET): the chip boots as from power-on.
    void pulse_reset_pin();
    /// False: nothing answers, as with an unplugged chip.
    void set_present(bool present);
    /// What CHIP_ID reads (0xA0 for a BNO055).
    void set_chip_id(std::uint8_t id);
    /// False: a front's bus cannot be opened.
    void set_bus_openable(bool openable);
    /// How long the next boots take.
    void set_boot_time(std::chrono::milliseconds boot);
    /// Times boot and mode switches on `clock` instead of the steady clock, for
    /// a host whose own time runs faster (tests with fast waits).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);
    /// A brown-out or re-power: configuration lost, booting again.
    void power_cycle();

    /// Sensor state and the interrupt line.
    void set_sample(const Sample& sample);
    /// The sample the outputs hold now.
    Sample sample() const;
    /// The board's own sensor errors, which the outputs carry less what the
    /// chip has estimated of them; none unless set (sensor_errors_of_board).
    void set_sensor_errors(const SensorErrors& errors);
    /// The errors set_sensor_errors gave, none by default.
    SensorErrors sensor_errors() const;
    /// What the sensors would read now without the board's errors: the
    /// motion's sample behind the outputs (a magnetic disturbance, being a
    /// field, not included).
    Sample truth() const;
    /// From now on the outputs follow `motion`; null keeps the last sample.
    void set_motion(std::shared_ptr<Motion> motion);
    /// Whether the motion has given its last sample (see Motion::finished).
    bool motion_finished() const;
    /// A field added to the magnetometer's, in µT along the board's axes, as
    /// from a magnet or a motor fixed to the board; zero removes it. A
    /// disturbance beyond 15 % of the room's field costs the magnetometer
    /// its calibration (see CalibrationModel).
    void set_magnetic_disturbance(double x_ut, double y_ut, double z_ut);
    /// Called on each rising edge of the interrupt pin, outside the chip's lock.
    void set_interrupt_listener(std::function<void()> listener);
    /// A rising edge on the interrupt pin.
    void raise_interrupt();

    /// Inspection without bus traffic.
    std::uint8_t peek(std::uint8_t page, std::uint8_t reg) const;
    /// True while the chip boots or switches modes and answers nothing.
    bool booting() const;
    /// Every transfer since the trace was last cleared.
    std::vector<TraceEntry> trace() const;
    /// Empties the trace.
    void clear_trace();
    /// On by default; a long run turns it off to keep memory flat.
    void set_tracing(bool on);
    /// Transfers failed by fail_next, fail_register or the failure rate.
    std::uint64_t injected_faults() const;
    /// Bytes whose bit 7 the flip rate set (bytes that had it clear).
    std::uint64_t msb_flips() const;

    /// The outputs take a new sample of the motion this often while the chip
    /// measures, as the chip's fusion updates them at 100 Hz.
    static constexpr std::chrono::milliseconds OUTPUT_PERIOD{10};

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point now() const;
    void reset_registers();
    void start_boot();
    bool answering(Clock::time_point now) const;
    bool fault_injected(std::uint8_t reg);
    void flip_msbs(std::uint8_t* bytes, std::size_t len);
    bool measuring() const;
    void follow_motion(std::uint8_t reg, std::size_t len, Clock::time_point now);
    void disturb(Sample& sample) const;
    std::uint8_t output_byte(std::uint8_t reg) const;
    std::uint8_t read_byte(std::uint8_t reg) const;
    bool write_byte(std::uint8_t reg, std::uint8_t value, Clock::time_point now);
    bool writable(std::uint8_t reg) const;
    void record(Event event, std::uint8_t reg, const std::uint8_t* bytes, std::size_t len, Outcome outcome);

    mutable std::mutex mutex_;
    Timing timing_;
    std::uint8_t page0_[128]{};
    std::uint8_t page1_[128]{};
    Sample sample_;
    CalibrationModel calibration_;
    SensorErrors errors_;
    ErrorEstimates estimates_;
    Sample truth_;
    std::array<double, 3> disturbance_ut_{};
    std::uint8_t chip_id_ = BNO055_ID;
    bool present_ = true;
    bool bus_openable_ = true;
    Clock::time_point busy_until_{};
    Clock::time_point booted_at_ = Clock::now();
    int fail_next_ = 0;
    int fail_register_count_ = 0;
    std::uint8_t fail_register_ = 0;
    double failure_rate_ = 0.0;
    std::mt19937 random_{1};
    double msb_flip_rate_ = 0.0;
    std::mt19937 flip_random_{1};
    std::uint64_t msb_flips_ = 0;
    bool hung_ = false;
    /// The output period whose motion sample the registers hold; -1 for none.
    std::int64_t sampled_period_ = -1;
    std::vector<TraceEntry> trace_;
    bool tracing_ = true;
    std::uint64_t injected_faults_ = 0;
    std::shared_ptr<Motion> motion_;
    std::function<void()> interrupt_listener_;
    std::function<Clock::time_point()> clock_;
};

}  // namespace tarsio::sim
