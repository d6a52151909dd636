// The readers' lifecycle as one table: every operation, from every kind of
// caller, on every reader, at a slow, a usual and a fast rate. Each row
// checks that the operation returns within its bound, that no callback of
// a stopped reader begins after the stop returned, that nothing is logged
// after a destruction returned, and that the reader runs exactly when the
// last operation left it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "eventually.hpp"
#include "fast_time.hpp"
#include "gpio_cdev_emulation.hpp"
#include "i2c_emulation.hpp"
#include "os/time_source.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

namespace emu = test::i2c_emulation;
namespace cdev = test::gpio_cdev;
using std::chrono::milliseconds;

const char* const NODE = "/dev/i2c-tarsio-lifecycle";
constexpr int LINE = 17;

enum class Op { Start, Stop, Restart, Close, Destroy, SetMode };
enum class Caller { Main, OwnCallback, SiblingCallback, OtherDeviceCallback };
enum class Kind { AllData, Raw, Interrupt };

struct Reader {
    const char* name;
    const char* started;
    const char* stopped;
};

Reader reader_of(Kind kind) {
    switch (kind) {
        case Kind::AllData:
            return {"AllData", "Starting background async reading thread...", "Background async reading thread stopped."};
        case Kind::Raw:
            return {"Raw", "Starting background raw async reading thread...",
                    "Background raw async reading thread stopped."};
        case Kind::Interrupt:
            return {"Interrupt", "Starting background hardware interrupt (IRQ) waiting thread...",
                    "Hardware interrupt waiting thread stopped."};
    }
    return {};
}

// What the row's callbacks and logger share; it outlives every thread that
// may still touch it, the threads of a record freed late included.
struct Shared {
    std::atomic<int> target_calls{0};
    std::atomic<int> calls_after_op{0};  // target callbacks begun after the operation returned
    std::atomic<bool> op_returned{false};
    std::atomic<bool> armed{false};  // the next callback of the acting caller performs the operation
    std::atomic<bool> acted{false};
    std::atomic<bool> op_result{false};
    std::atomic<MonotonicClock::time_point> op_began{};
    std::atomic<bool> destroyed{false};  // a destruction returned
    std::atomic<int> lines_after_destroy{0};
    std::atomic<int> lines_after_op{0};
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    Reader reader{};
};

Logger logger_of(const std::shared_ptr<Shared>& shared) {
    return [shared](LogLevel, std::string_view text) {
        if (shared->destroyed) ++shared->lines_after_destroy;
        if (shared->op_returned) ++shared->lines_after_op;
        if (text == shared->reader.started) ++shared->started;
        if (text == shared->reader.stopped) ++shared->stopped;
    };
}

// Raises an edge on the interrupt line at the row's rate, the first as soon
// as the line is requested.
class EdgePump {
public:
    explicit EdgePump(double rate_hz) : thread_([this, rate_hz] { run(rate_hz); }) {}
    ~EdgePump() {
        stop_ = true;
        thread_.join();
    }
    EdgePump(const EdgePump&) = delete;
    EdgePump& operator=(const EdgePump&) = delete;

private:
    void run(double rate_hz) {
        const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rate_hz));
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            if (cdev::lines_held() == 0) {
                std::this_thread::sleep_for(milliseconds(1));
                next = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() >= next) {
                cdev::raise_edge(0, LINE);
                next += period;
            }
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(period, milliseconds(1)));
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

using Row = std::tuple<Op, Caller, Kind, double>;

class ReaderLifecycle : public testing::TestWithParam<Row> {
protected:
    ReaderLifecycle() {
        std::tie(op_, caller_, kind_, rate_) = GetParam();
        shared_->reader = reader_of(kind_);
        chip_->set_clock(monotonic_now);
        emu::attach(NODE, 0x28, chip_);
        cdev::set_chips({{0, "pinctrl-bcm2711", 58}});
        device_ = new BNO055(0x28, NODE);
        device_->setLogger(logger_of(shared_));
    }
    ~ReaderLifecycle() override {
        other_.reset();
        if (!shared_->destroyed) delete device_;
        pump_.reset();
        cdev::set_chips({});
        emu::detach();
    }

    bool startTarget() {
        auto shared = shared_;
        const auto sample = [shared, this] {
            if (shared->op_returned) ++shared->calls_after_op;
            ++shared->target_calls;
            if (caller_ == Caller::OwnCallback) actOnce();
        };
        switch (kind_) {
            case Kind::AllData: return device_->startAsyncReading(rate_, [sample](const BNO055::AllData&) { sample(); });
            case Kind::Raw: return device_->startRawAsyncReading(rate_, [sample](const BNO055::RawSensorData&) { sample(); });
            case Kind::Interrupt:
                return device_->startInterruptDrivenReading(LINE, [sample](const BNO055::RawSensorData&) { sample(); });
        }
        return false;
    }
    void stopTarget() {
        switch (kind_) {
            case Kind::AllData: device_->stopAsyncReading(); break;
            case Kind::Raw: device_->stopRawAsyncReading(); break;
            case Kind::Interrupt: device_->stopInterruptDrivenReading(); break;
        }
    }

    // The operation, on whichever thread calls it.
    bool perform() {
        switch (op_) {
            case Op::Start: return startTarget();
            case Op::Stop: stopTarget(); return true;
            case Op::Restart: stopTarget(); return startTarget();
            case Op::Close: device_->close(); return true;
            case Op::Destroy: delete device_; shared_->destroyed = true; return true;
            case Op::SetMode: device_->setMode(OpMode::NDOF); return true;
        }
        return false;
    }

    // Performs the operation once, when armed, and notes when it returned.
    void actOnce() {
        if (!shared_->armed.exchange(false)) return;
        auto shared = shared_;  // the fixture may be gone once the operation has freed the device
        shared->op_began = monotonic_now();
        shared->op_result = perform();
        shared->op_returned = true;
        shared->acted = true;
    }

    // A reader other than the target on the same device, at 100 Hz, whose
    // callback acts.
    bool startSibling() {
        const auto act = [this](const auto&) { actOnce(); };
        if (kind_ == Kind::Raw) return device_->startAsyncReading(100.0, act);
        return device_->startRawAsyncReading(100.0, act);
    }

    bool startOtherDevice() {
        other_ = std::make_unique<test::SimDevice>(test::quick_timing(), test::Pace::Real);
        if (!other_->device.begin(OpMode::NDOF)) return false;
        return other_->device.startRawAsyncReading(100.0, [this](const BNO055::RawSensorData&) { actOnce(); });
    }

    Op op_{};
    Caller caller_{};
    Kind kind_{};
    double rate_ = 0;
    test::FastTime time_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<sim::Chip> chip_ = std::make_shared<sim::Chip>(test::quick_timing());
    BNO055* device_ = nullptr;
    std::unique_ptr<test::SimDevice> other_;
    std::unique_ptr<EdgePump> pump_;
};

// Whether the reader runs once the operation is done, and what it returned.
struct Expected {
    bool runs;
    bool result;
};

Expected expected(Op op, Caller caller) {
    const bool own = caller == Caller::OwnCallback;
    switch (op) {
        case Op::Start: return {true, !own};            // its own callback's start is refused
        case Op::Restart: return {!own, !own};          // ...after its stop, which ends it
        case Op::Stop: case Op::Close: case Op::Destroy: return {false, true};
        case Op::SetMode: return {true, true};
    }
    return {};
}

bool stops_the_reader(Op op) { return op == Op::Stop || op == Op::Close || op == Op::Destroy; }

TEST_P(ReaderLifecycle, Row) {
    ASSERT_TRUE(device_->begin(OpMode::NDOF));
    if (kind_ == Kind::Interrupt) pump_ = std::make_unique<EdgePump>(rate_);
    const bool idle_first = op_ == Op::Start && caller_ != Caller::OwnCallback;
    if (!idle_first) {
        ASSERT_TRUE(startTarget());
        ASSERT_TRUE(test::eventually([&] { return shared_->target_calls > 0; }));
    }
    auto shared = shared_;
    switch (caller_) {
        case Caller::Main: {
            shared->armed = true;
            actOnce();
            break;
        }
        case Caller::OwnCallback: shared->armed = true; break;
        case Caller::SiblingCallback: shared->armed = true; ASSERT_TRUE(startSibling()); break;
        case Caller::OtherDeviceCallback: shared->armed = true; ASSERT_TRUE(startOtherDevice()); break;
    }
    if (!test::eventually([&] { return shared->acted.load(); }, milliseconds(30000))) {
        // A hung row: its threads still hold the fixture, which must not go.
        static_cast<void>(new std::shared_ptr<Shared>(shared_));
        other_.release();
        shared_->destroyed = true;
        pump_.release();
        FAIL() << "the operation did not return";
    }
    const Expected want = expected(op_, caller_);
    EXPECT_EQ(shared->op_result.load(), want.result);

    // A stop wakes the reader's sleep: at 0.1 Hz no sleep of the period runs out
    // once the operation that stops it has begun.
    if (rate_ < 1.0 && (stops_the_reader(op_) || op_ == Op::Restart)) {
        const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / rate_));
        EXPECT_EQ(time_.sleepsRunOut(period / 2, shared->op_began.load()), 0);
    }

    const bool outside = caller_ == Caller::Main;
    // A stop from another reader's thread only raises the signal: the target's
    // callback whose check passed just before it may still begin, once.
    const bool other_reader = caller_ == Caller::SiblingCallback || caller_ == Caller::OtherDeviceCallback;
    const int late_calls_allowed = other_reader ? 1 : 0;
    if (op_ == Op::Destroy) {
        // The record is freed (its bus and line released) by now or by the last of its runs.
        EXPECT_TRUE(test::eventually([] { return emu::open_descriptors() == 0 && cdev::lines_held() == 0; }));
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_EQ(shared->lines_after_destroy.load(), 0);
        EXPECT_LE(shared->calls_after_op.load(), late_calls_allowed);
        return;
    }
    if (stops_the_reader(op_)) {
        std::this_thread::sleep_for(milliseconds(30));
        EXPECT_LE(shared->calls_after_op.load(), late_calls_allowed);
        if (outside) {
            EXPECT_EQ(shared->lines_after_op.load(), 0);
        }
    }
    const auto runs = [&] { return shared->started - shared->stopped == (want.runs ? 1 : 0); };
    EXPECT_TRUE(test::eventually(runs));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_TRUE(runs()) << "started " << shared->started << ", stopped " << shared->stopped;
    if (want.runs && rate_ >= 100.0) {
        const int seen = shared->target_calls;
        EXPECT_TRUE(test::eventually([&] { return shared->target_calls > seen; }));
    }
    if (op_ == Op::Close) {
        EXPECT_FALSE(startTarget());
        EXPECT_EQ(device_->lastError().code, ErrorCode::Closed);
    }
}

std::string row_name(const testing::TestParamInfo<Row>& info) {
    static const char* const OPS[] = {"Start", "Stop", "Restart", "Close", "Destroy", "SetMode"};
    static const char* const CALLERS[] = {"FromMain", "FromOwnCallback", "FromSiblingCallback",
                                          "FromOtherDeviceCallback"};
    const auto [op, caller, kind, rate] = info.param;
    const std::string hz = rate < 1.0 ? "0_1Hz" : std::to_string(static_cast<int>(rate)) + "Hz";
    return std::string(OPS[static_cast<int>(op)]) + CALLERS[static_cast<int>(caller)] + "_" + reader_of(kind).name +
           "_" + hz;
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderLifecycle,
                         testing::Combine(testing::Values(Op::Start, Op::Stop, Op::Restart, Op::Close, Op::Destroy,
                                                          Op::SetMode),
                                          testing::Values(Caller::Main, Caller::OwnCallback, Caller::SiblingCallback,
                                                          Caller::OtherDeviceCallback),
                                          testing::Values(Kind::AllData, Kind::Raw, Kind::Interrupt),
                                          testing::Values(0.1, 100.0, 1000.0)),
                         row_name);

}  // namespace
}  // namespace tarsio
