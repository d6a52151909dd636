// Background workers: start and stop, pacing, recovery, and running several
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "os/pacing.hpp"
#include "sim_fixture.hpp"
#include "sleep_recorder.hpp"

namespace tarsio {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts deliveries and remembers when each arrived, on the driver's clock.
struct Deliveries {
    void operator()() {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(monotonic_now());
    }
    int count() const {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(times.size());
    }
    bool wait_for(int n, milliseconds limit = milliseconds(10000)) const {
        const auto give_up = Clock::now() + limit;
        while (count() < n && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(2));
        return count() >= n;
    }
    std::vector<MonotonicClock::time_point> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
    mutable std::mutex mutex;
    std::vector<MonotonicClock::time_point> times;
};

auto all_data_to(Deliveries& d) {
    return [&d](const BNO055::AllData&) { d(); };
}
auto raw_to(Deliveries& d) {
    return [&d](const BNO055::RawSensorData&) { d(); };
}

TEST(Workers, SecondStartIsRefusedAndTheFirstKeepsItsCallbackAndRate) {
    auto sim = test::started_device(OpMode::NDOF, test::Pace::Real);
    Deliveries first, second;
    ASSERT_TRUE(sim->device.startAsyncReading(50.0, all_data_to(first)));
    EXPECT_FALSE(sim->device.startAsyncReading(500.0, all_data_to(second)));
    EXPECT_EQ(sim->device.lastError().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(sim->device.lastError().message, "The AllData reader already runs: stop it first (a stream may own it)");
    ASSERT_TRUE(first.wait_for(8));
    sim->device.stopAsyncReading();
    EXPECT_EQ(second.count(), 0);
    // From the second delivery on, so that a slow first read (code translated
    // on first use under an emulator) cannot shorten the mean. Half the period
    // tells 50 Hz (20 ms) from 500 Hz (2 ms) with room to spare.
    const auto times = first.snapshot();
    const auto mean = (times.back() - times[1]) / static_cast<int>(times.size() - 2);
    EXPECT_GE(mean, milliseconds(10));
    EXPECT_EQ(sim->log.count("Starting background async reading thread..."), 1);
    EXPECT_EQ(sim->log.count("Background async reading thread stopped."), 1);
}

TEST(Workers, StopOnAnIdleDeviceAndRepeatedStopsReturn) {
    auto sim = test::started_device();
    sim->device.stopAsyncReading();
    sim->device.stopRawAsyncReading();
    sim->device.stopInterruptDrivenReading();
    Deliveries d;
    ASSERT_TRUE(sim->device.startRawAsyncReading(200.0, raw_to(d)));
    sim->device.stopRawAsyncReading();
    sim->device.stopRawAsyncReading();
    EXPECT_EQ(sim->log.count("Background raw async reading thread stopped."), 1);
}

TEST(Workers, RestartTakesTheNewCallback) {
    auto sim = test::started_device();
    Deliveries first, second;
    ASSERT_TRUE(sim->device.startRawAsyncReading(200.0, raw_to(first)));
    ASSERT_TRUE(first.wait_for(2));
    sim->device.stopRawAsyncReading();
    const int first_total = first.count();
    ASSERT_TRUE(sim->device.startRawAsyncReading(200.0, raw_to(second)));
    ASSERT_TRUE(second.wait_for(2));
    sim->device.stopRawAsyncReading();
    EXPECT_EQ(first.count(), first_total);
}

TEST(Workers, RatesWithoutAPeriodAreRefused) {
    auto sim = test::started_device();
    Deliveries d;
    for (double rate : {0.0, -5.0, static_cast<double>(NAN), static_cast<double>(INFINITY)}) {
        sim->log.clear();
        EXPECT_FALSE(sim->device.startAsyncReading(rate, all_data_to(d))) << rate;
        EXPECT_FALSE(sim->device.startRawAsyncReading(rate, raw_to(d))) << rate;
        // Each refusal says why, in one Error line.
        const auto lines = sim->log.lines();
        ASSERT_EQ(lines.size(), 2u) << rate;
        for (const auto& [level, text] : lines) {
            EXPECT_EQ(level, LogLevel::Error);
            EXPECT_NE(text.find("Invalid reading rate: "), std::string::npos) << text;
        }
    }
    EXPECT_EQ(sim->log.count("Starting background async reading thread..."), 0);
    // A huge rate has a zero period: reads back to back.
    ASSERT_TRUE(sim->device.startRawAsyncReading(2e6, raw_to(d)));
    ASSERT_TRUE(d.wait_for(20));
    sim->device.stopRawAsyncReading();
}

TEST(Workers, SlowCallbackDelaysTheNextReadButNothingPilesUp) {
    auto sim = test::started_device();
    Deliveries d;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    ASSERT_TRUE(sim->device.startRawAsyncReading(100.0, [&](const BNO055::RawSensorData&) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        d();
        std::this_thread::sleep_for(milliseconds(30));
        inside.fetch_sub(1);
    }));
    ASSERT_TRUE(d.wait_for(4));
    sim->device.stopRawAsyncReading();
    EXPECT_FALSE(overlapped);
    const auto times = d.snapshot();
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], milliseconds(30));
}

// A stop wakes the reader out of its sleep: at 0.1 Hz it does not wait out
// the 10 s period. Stop is called once the reader is inside its sleep.
TEST(Workers, StopWakesTheSleepInProgress) {
    auto sim = test::started_device(OpMode::NDOF, test::Pace::Real);
    test::SleepRecorder sleeps;
    Deliveries d;
    ASSERT_TRUE(sim->device.startAsyncReading(0.1, all_data_to(d)));
    const auto sleep = sleeps.wait_for_sleep(std::chrono::seconds(5));
    ASSERT_TRUE(sleep.has_value());
    sim->device.stopAsyncReading();
    EXPECT_LT(monotonic_now(), sleep->began + sleep->duration);
    EXPECT_EQ(d.count(), 1);
    EXPECT_EQ(sim->log.count("Background async reading thread stopped."), 1);
}

TEST(Workers, SamplesResumeWhenTheBusComesBack) {
    auto sim = test::started_device();
    Deliveries d;
    test::unplug(*sim->chip);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, all_data_to(d)));
    const auto give_up = Clock::now() + milliseconds(10000);
    while (sim->log.count("Async burst read failed") < 3 && Clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(sim->log.count("Async burst read failed"), 3);
    EXPECT_EQ(d.count(), 0);
    sim->chip->set_present(true);
    sim->chip->set_bus_openable(true);
    EXPECT_TRUE(d.wait_for(3));
    sim->device.stopAsyncReading();
}

TEST(Workers, AllThreeWorkersRunTogether) {
    Deliveries all, raw, irq;  // outlive the device, whose destructor stops the workers
    auto sim = test::started_device();
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, all_data_to(all)));
    ASSERT_TRUE(sim->device.startRawAsyncReading(200.0, raw_to(raw)));
    ASSERT_TRUE(sim->device.startInterruptDrivenReading(17, raw_to(irq)));
    EXPECT_TRUE(all.wait_for(5));
    EXPECT_TRUE(raw.wait_for(5));
    EXPECT_TRUE(irq.wait_for(5));
    // The destructor stops all three.
}

TEST(Workers, OpenTransportGivesSimulatedInterruptsEveryTenMilliseconds) {
    auto sim = test::started_device();
    test::SleepRecorder sleeps;
    Deliveries d;
    ASSERT_TRUE(sim->device.startInterruptDrivenReading(17, raw_to(d)));
    EXPECT_FALSE(sim->device.startInterruptDrivenReading(18, raw_to(d)));
    ASSERT_TRUE(d.wait_for(6));
    sim->device.stopInterruptDrivenReading();
    // Every delivery follows a 10 ms sleep of its own.
    int ten_ms_sleeps = 0;
    for (const auto& sleep : sleeps.sleeps()) ten_ms_sleeps += sleep.duration == milliseconds(10) ? 1 : 0;
    EXPECT_GE(ten_ms_sleeps, d.count());
    EXPECT_EQ(sim->log.count("Mock hardware interrupt thread stopped."), 1);
    EXPECT_EQ(sim->log.count("Failed to open GPIO value sysfs file for interrupt monitoring"), 0);
}

// Before the transport was ever opened the worker takes the GPIO path; a line
// that does not exist ends it by itself, and the next start collects it.
TEST(Workers, UnopenedTransportTakesTheGpioPathAndEndsOnAMissingLine) {
    Deliveries d;
    test::SimDevice sim;
    ASSERT_TRUE(sim.device.startInterruptDrivenReading(-7, raw_to(d)));
    const auto give_up = Clock::now() + milliseconds(5000);
    while (sim.log.count("Failed to open GPIO value sysfs file for interrupt monitoring") == 0 &&
           Clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(sim.log.count("Failed to open GPIO value sysfs file for interrupt monitoring"), 1);
    // Ended by itself: once the flag is clear (just after the message), a
    // new start is accepted.
    ASSERT_TRUE(sim.device.begin(OpMode::NDOF));
    const auto until = Clock::now() + milliseconds(5000);
    bool started = false;
    while (!(started = sim.device.startInterruptDrivenReading(3, raw_to(d))) && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(d.wait_for(2));
    EXPECT_EQ(sim.log.count("Hardware interrupt waiting thread stopped."), 0);
}

TEST(Workers, DestructorCollectsAWorkerThatEndedByItself) {
    Deliveries d;
    test::LogRecorder log;
    {
        BNO055 device(0x28, "/nonexistent/i2c-5");
        device.setLogger(log.logger());
        ASSERT_TRUE(device.startInterruptDrivenReading(-3, raw_to(d)));
        const auto give_up = Clock::now() + milliseconds(5000);
        while (log.count("Failed to open GPIO value sysfs file for interrupt monitoring") == 0 &&
               Clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    EXPECT_EQ(log.count("Failed to open GPIO value sysfs file for interrupt monitoring"), 1);
}

TEST(Workers, MovedDeviceKeepsDelivering) {
    auto sim = test::started_device();
    Deliveries d;
    ASSERT_TRUE(sim->device.startAsyncReading(200.0, all_data_to(d)));
    ASSERT_TRUE(sim->device.startInterruptDrivenReading(4, raw_to(d)));
    auto moved = std::make_unique<BNO055>(std::move(sim->device));
    const int before = d.count();
    EXPECT_TRUE(d.wait_for(before + 10));
    BNO055 again = std::move(*moved);
    moved.reset();
    EXPECT_TRUE(d.wait_for(d.count() + 5));
    again.stopAsyncReading();
}

// Start and stop from two threads at once, and auto-calibration settings
// changed while the AllData worker reads them.
TEST(Workers, ConcurrentControlCallsAreSafe) {
    auto sim = test::started_device();
    Deliveries d;
    std::atomic<bool> done{false};
    const auto toggler = [&] {
        for (int i = 0; i < 20; ++i) {
            sim->device.startRawAsyncReading(500.0, raw_to(d));
            sim->device.stopRawAsyncReading();
            sim->device.startInterruptDrivenReading(5, raw_to(d));
            sim->device.stopInterruptDrivenReading();
        }
    };
    ASSERT_TRUE(sim->device.startAsyncReading(500.0, all_data_to(d)));
    std::thread settings([&] {
        for (int i = 0; !done; ++i) {
            sim->device.enableAutoCalibration(::testing::TempDir() + "tarsio-concurrent-" + std::to_string(i % 3));
            sim->device.disableAutoCalibration();
        }
    });
    std::thread a(toggler), b(toggler);
    a.join();
    b.join();
    done = true;
    settings.join();
    sim->device.stopAsyncReading();
    EXPECT_GT(d.count(), 0);
}

// The AllData worker's calibration check reconnects on a failing status read
// and writes the cached configuration back, while the caller changes it.
TEST(Workers, ConfigurationChangesRaceNoReconnectOnAWorker) {
    auto sim = test::started_device();
    Deliveries d;
    sim->device.enableAutoCalibration(::testing::TempDir() + "tarsio-never-written.cal");
    sim->chip->fail_register(0x35, 3);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, all_data_to(d)));
    const auto give_up = Clock::now() + milliseconds(10000);
    while (sim->device.getDiagnostics().reconnect_attempts == 0 && Clock::now() < give_up) {
        sim->device.setAxisRemap(AxisMapConfig::P0);
        sim->device.setAxisSign(AxisMapSign::P6);
        sim->device.setSensorOffsets(OffsetsBlock{});
        sim->device.setMode(OpMode::NDOF);
    }
    sim->device.stopAsyncReading();
    EXPECT_GE(sim->device.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(sim->chip->peek(0, 0x3D), 0x0C);
}

// Each stamped reader gives the time of each transfer on the monotonic clock:
// in order, before the callback runs, and under rate pacing no sooner than k
// periods after the start for sample k.
TEST(Workers, StampedReadersGiveEachTransfersTimeInOrder) {
    using Stamps = std::vector<std::int64_t>;
    const auto since_epoch = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    struct Reader {
        const char* name;
        std::function<bool(BNO055&, std::function<void(std::int64_t)>)> start;
        std::function<void(BNO055&)> stop;
        std::int64_t period_ns;  // the grid, where there is one
    };
    const Reader readers[] = {
        {"all data",
         [](BNO055& d, std::function<void(std::int64_t)> f) {
             return d.startStampedAsyncReading(
                 100.0, [f](std::int64_t t, const BNO055::AllData&) { f(t); }, Pacing::Rate);
         },
         [](BNO055& d) { d.stopAsyncReading(); }, 10'000'000},
        {"raw",
         [](BNO055& d, std::function<void(std::int64_t)> f) {
             return d.startStampedRawAsyncReading(
                 100.0, [f](std::int64_t t, const BNO055::RawSensorData&) { f(t); }, Pacing::Rate);
         },
         [](BNO055& d) { d.stopRawAsyncReading(); }, 10'000'000},
        {"interrupt",
         [](BNO055& d, std::function<void(std::int64_t)> f) {
             return d.startStampedInterruptDrivenReading("", 17,
                                                         [f](std::int64_t t, const BNO055::RawSensorData&) { f(t); });
         },
         [](BNO055& d) { d.stopInterruptDrivenReading(); }, 0},
    };
    for (const Reader& reader : readers) {
        auto sim = test::started_device(OpMode::NDOF, test::Pace::Real);
        std::mutex mutex;
        Stamps stamps, seen_at;
        const std::int64_t before = since_epoch();
        ASSERT_TRUE(reader.start(sim->device, [&](std::int64_t t) {
            std::lock_guard<std::mutex> lock(mutex);
            stamps.push_back(t);
            seen_at.push_back(since_epoch());
        }));
        const auto give_up = Clock::now() + milliseconds(10000);
        while (Clock::now() < give_up) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stamps.size() >= 10) break;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
        reader.stop(sim->device);
        ASSERT_GE(stamps.size(), 10u) << reader.name;
        for (std::size_t k = 0; k < stamps.size(); ++k) {
            EXPECT_GE(stamps[k], before + static_cast<std::int64_t>(k) * reader.period_ns) << reader.name << " " << k;
            EXPECT_LE(stamps[k], seen_at[k]) << reader.name;
            if (k > 0) {
                EXPECT_GT(stamps[k], stamps[k - 1]) << reader.name;
            }
        }
    }
}

// The three workers by their start and stop operations.
struct WorkerOps {
    const char* name;
    std::function<bool(BNO055&, std::function<void()>)> start;
    std::function<void(BNO055&)> stop;
    const char* stopped_message;
};

const WorkerOps WORKERS[] = {
    {"all data",
     [](BNO055& d, std::function<void()> f) {
         return d.startAsyncReading(200.0, [f](const BNO055::AllData&) { f(); });
     },
     [](BNO055& d) { d.stopAsyncReading(); }, "Background async reading thread stopped."},
    {"raw",
     [](BNO055& d, std::function<void()> f) {
         return d.startRawAsyncReading(200.0, [f](const BNO055::RawSensorData&) { f(); });
     },
     [](BNO055& d) { d.stopRawAsyncReading(); }, "Background raw async reading thread stopped."},
    {"interrupt",
     [](BNO055& d, std::function<void()> f) {
         return d.startInterruptDrivenReading(17, [f](const BNO055::RawSensorData&) { f(); });
     },
     [](BNO055& d) { d.stopInterruptDrivenReading(); }, "Mock hardware interrupt thread stopped."},
};

// The worker ends after that callback; the next start collects its thread.
TEST(Workers, CallbackMayStopItsOwnWorker) {
    for (const WorkerOps& worker : WORKERS) {
        SCOPED_TRACE(worker.name);
        auto sim = test::started_device();
        Deliveries first, again;
        std::atomic<bool> restarted{true};
        ASSERT_TRUE(worker.start(sim->device, [&] {
            first();
            worker.stop(sim->device);
            restarted = worker.start(sim->device, [] {});  // refused: this thread is still the worker
        }));
        const auto give_up = Clock::now() + milliseconds(10000);
        while (sim->log.count(worker.stopped_message) == 0 && Clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(2));
        }
        EXPECT_EQ(first.count(), 1);
        EXPECT_FALSE(restarted);
        ASSERT_TRUE(worker.start(sim->device, [&] { again(); }));
        EXPECT_TRUE(again.wait_for(3));
        worker.stop(sim->device);
        EXPECT_EQ(first.count(), 1);
    }
}

// A callback that throws ends neither its worker nor the program; the first
// failure is logged with its message, and repeats within a minute are not.
TEST(Workers, ACallbackThatThrowsIsLoggedOnceAndTheWorkerGoesOn) {
    for (const WorkerOps& worker : WORKERS) {
        SCOPED_TRACE(worker.name);
        auto sim = test::started_device();
        Deliveries calls;
        ASSERT_TRUE(worker.start(sim->device, [&] {
            calls();
            throw std::runtime_error("bad sample");
        }));
        EXPECT_TRUE(calls.wait_for(5));
        worker.stop(sim->device);
        EXPECT_EQ(sim->log.count("A reader's callback raised bad sample; the reader goes on (later failures are "
                                 "reported at most once a minute)"),
                  1);
    }
}

// The next period of each pacing: delay counts from the iteration's start;
// rate keeps to its grid and skips the periods a slow callback missed.
TEST(Pacing, RateKeepsItsGridAndSkipsMissedPeriods) {
    const auto t = [](int us) { return MonotonicClock::time_point{} + std::chrono::microseconds(us); };
    const std::chrono::microseconds period(10000);
    struct Case {
        const char* name;
        Pacing pacing;
        int iteration_start, scheduled, now, next;
    };
    const Case cases[] = {
        {"delay: a late wake-up shifts the next period", Pacing::Delay, 10300, 10000, 10900, 20300},
        {"rate: a late wake-up does not", Pacing::Rate, 10300, 10000, 10900, 20000},
        {"rate: the iteration ended on the next grid point", Pacing::Rate, 10000, 10000, 20000, 20000},
        {"rate: a callback 2.5 periods long skips two periods", Pacing::Rate, 10000, 10000, 35000, 40000},
        {"delay: the same callback starts the next at once", Pacing::Delay, 10000, 10000, 35000, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_period_start(c.pacing, t(c.iteration_start), t(c.scheduled), t(c.now), period), t(c.next));
    }
}

// A rate-paced reader whose callback overruns now and then keeps delivering.
TEST(Pacing, ARatePacedReaderWithAnOverrunningCallbackKeepsDelivering) {
    auto sim = test::started_device();
    Deliveries d;
    std::atomic<int> calls{0};
    ASSERT_TRUE(sim->device.startRawAsyncReading(
        100.0,
        [&](const BNO055::RawSensorData&) {
            d();
            if (++calls % 3 == 0) sleep_for(milliseconds(25));  // 2.5 periods
        },
        Pacing::Rate));
    EXPECT_TRUE(d.wait_for(12));
    sim->device.stopRawAsyncReading();
    EXPECT_EQ(sim->log.count("Background raw async reading thread stopped."), 1);
}

// A stop through a start's name ends that start's reader only: not one that
// someone else started after it was stopped.
TEST(Workers, AStopByStartEndsOnlyThatStartsReader) {
    struct Reader {
        const char* name;
        std::function<bool(BNO055&, std::function<void()>, BNO055::ReaderStart*)> start;
        std::function<void(BNO055&, BNO055::ReaderStart)> stop_start;
        std::function<void(BNO055&)> stop;
    };
    const Reader readers[] = {
        {"all data",
         [](BNO055& d, std::function<void()> f, BNO055::ReaderStart* s) {
             return d.startStampedAsyncReading(200.0, [f](std::int64_t, const BNO055::AllData&) { f(); },
                                               Pacing::Rate, s);
         },
         [](BNO055& d, BNO055::ReaderStart s) { d.stopAsyncReading(s); }, [](BNO055& d) { d.stopAsyncReading(); }},
        {"raw",
         [](BNO055& d, std::function<void()> f, BNO055::ReaderStart* s) {
             return d.startStampedRawAsyncReading(200.0, [f](std::int64_t, const BNO055::RawSensorData&) { f(); },
                                                  Pacing::Rate, s);
         },
         [](BNO055& d, BNO055::ReaderStart s) { d.stopRawAsyncReading(s); },
         [](BNO055& d) { d.stopRawAsyncReading(); }},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        auto sim = test::started_device();
        Deliveries first, second;
        BNO055::ReaderStart mine = 0, theirs = 0, refused = 99;
        ASSERT_TRUE(reader.start(sim->device, [&] { first(); }, &mine));
        EXPECT_FALSE(reader.start(sim->device, [] {}, &refused));
        EXPECT_EQ(refused, 99u);
        reader.stop(sim->device);
        ASSERT_TRUE(reader.start(sim->device, [&] { second(); }, &theirs));
        EXPECT_NE(mine, theirs);
        reader.stop_start(sim->device, mine);
        const int before = second.count();
        EXPECT_TRUE(second.wait_for(before + 3));
        reader.stop_start(sim->device, theirs);
        const int after = second.count();
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(second.count(), after);
    }
}

// Two readers whose callbacks each close the device, or each stop the other,
// at the same moment: neither joins the other, the device ends closed and
// both readers end.
TEST(Workers, TwoCallbacksClosingTheDeviceAtOnceDoNotDeadlock) {
    struct Case {
        const char* name;
        std::function<void(BNO055&, std::size_t other)> act;
    };
    const Case cases[] = {
        {"each closes the device", [](BNO055& d, std::size_t) { d.close(); }},
        {"each stops the other", [](BNO055& d, std::size_t other) { WORKERS[other].stop(d); }},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < std::size(WORKERS); ++i) {
            const std::size_t j = (i + 1) % std::size(WORKERS);
            SCOPED_TRACE(std::string(c.name) + ": " + WORKERS[i].name + " and " + WORKERS[j].name);
            auto sim = std::make_unique<test::SimDevice>();
            ASSERT_TRUE(sim->device.begin(OpMode::NDOF));
            std::atomic<int> arrived{0};
            std::atomic<int> acted{0};
            const auto act_once_both_arrived = [&](std::size_t other) {
                static thread_local bool done = false;
                if (done) return;
                done = true;
                ++arrived;
                test::eventually([&] { return arrived == 2; });
                c.act(sim->device, other);
                ++acted;
            };
            ASSERT_TRUE(WORKERS[i].start(sim->device, [&, j] { act_once_both_arrived(j); }));
            ASSERT_TRUE(WORKERS[j].start(sim->device, [&, i] { act_once_both_arrived(i); }));
            const bool ended = test::eventually([&] {
                return acted == 2 && sim->log.count(WORKERS[i].stopped_message) == 1 &&
                       sim->log.count(WORKERS[j].stopped_message) == 1;
            });
            if (!ended) {
                static_cast<void>(sim.release());  // its workers hang: destroying it would hang the test too
                FAIL() << "the two callbacks deadlocked";
            }
            EXPECT_EQ(sim->device.isClosed(), std::string(c.name) == "each closes the device");
        }
    }
}

// A reader whose callback stopped it is still inside that callback when the
// caller restarts it: the restart waits for the old run to end, and never
// destroys the callback in use. Its captured state is checked after a pause.
TEST(Workers, ARestartLeavesAStoppedCallbackThatStillRunsAlone) {
    for (const WorkerOps& worker : WORKERS) {
        SCOPED_TRACE(worker.name);
        auto sim = test::started_device();
        std::atomic<bool> entered{false};
        std::atomic<bool> stopped{false};
        std::atomic<bool> looked{false};
        // Held by the callback alone: freed with it (AddressSanitizer sees a read after that).
        auto payload = std::make_shared<std::vector<int>>(1000, 7);
        ASSERT_TRUE(worker.start(sim->device, [&, payload] {
            if (entered.exchange(true)) return;
            worker.stop(sim->device);
            stopped = true;  // told to stop: the restart below comes while this callback still runs
            std::this_thread::sleep_for(milliseconds(50));
            looked = (*payload)[999] == 7;
        }));
        payload.reset();
        ASSERT_TRUE(test::eventually([&] { return stopped.load(); }));
        Deliveries again;
        ASSERT_TRUE(worker.start(sim->device, [&] { again(); }));
        EXPECT_TRUE(looked);  // the old callback had finished before the start returned
        EXPECT_TRUE(again.wait_for(2));
        worker.stop(sim->device);
    }
}

// Each of two devices' callbacks stops the other device's reader at the same
// moment: neither waits for the other, and both readers end.
TEST(Workers, TwoDevicesStoppingEachOthersReadersDoNotDeadlock) {
    auto first = test::started_device();
    auto second = test::started_device();
    std::atomic<int> arrived{0};
    std::atomic<int> acted{0};
    const auto stop_other_once = [&](BNO055& other) {
        static thread_local bool done = false;
        if (done) return;
        done = true;
        ++arrived;
        test::eventually([&] { return arrived == 2; });
        other.stopRawAsyncReading();
        ++acted;
    };
    ASSERT_TRUE(first->device.startRawAsyncReading(200.0, [&](const BNO055::RawSensorData&) {
        stop_other_once(second->device);
    }));
    ASSERT_TRUE(second->device.startRawAsyncReading(200.0, [&](const BNO055::RawSensorData&) {
        stop_other_once(first->device);
    }));
    const bool ended = test::eventually([&] {
        return acted == 2 && first->log.count("Background raw async reading thread stopped.") == 1 &&
               second->log.count("Background raw async reading thread stopped.") == 1;
    });
    if (!ended) {
        static_cast<void>(first.release());  // their readers hang: destroying them would hang the test too
        static_cast<void>(second.release());
        FAIL() << "the two devices deadlocked";
    }
}

// Starts racing close(): once close() has returned no reader runs, none
// starts, and no reader logs anything more (a start that raced it may still
// say why it was refused).
TEST(Workers, AStartRacingCloseLeavesNoReaderRunning) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto sim = test::started_device();
        std::atomic<bool> go{true};
        std::atomic<int> started_after_close{0};
        std::atomic<bool> closed{false};
        std::thread starter([&] {
            while (go) {
                const bool was_closed = closed;
                const bool started = sim->device.startAsyncReading(1000.0, [](const BNO055::AllData&) {});
                if (started && was_closed) ++started_after_close;
            }
        });
        std::this_thread::sleep_for(milliseconds(2));
        sim->device.close();
        closed = true;
        const std::size_t lines = sim->log.lines().size();
        std::this_thread::sleep_for(milliseconds(20));
        go = false;
        starter.join();
        EXPECT_EQ(started_after_close, 0);
        // Only refusals of the starts that raced it: nothing of a reader.
        const auto after = sim->log.lines();
        for (std::size_t i = lines; i < after.size(); ++i) {
            const std::string& line = after[i].second;
            EXPECT_TRUE(line == "the device is closed" ||
                        line == "The AllData reader already runs: stop it first (a stream may own it)")
                << line;
        }
    }
}

// A transport that reports when the driver has destroyed it, with its device.
class WatchedTransport : public sim::ChipTransport {
public:
    WatchedTransport(std::shared_ptr<sim::Chip> chip, std::atomic<bool>& destroyed)
        : ChipTransport(std::move(chip)), destroyed_(destroyed) {}
    ~WatchedTransport() override { destroyed_ = true; }

private:
    std::atomic<bool>& destroyed_;
};

// The device is freed by the worker once the callback has returned; the
// other workers are stopped and joined first.
TEST(Workers, CallbackMayDestroyItsDevice) {
    for (std::size_t i = 0; i < std::size(WORKERS); ++i) {
        const WorkerOps& worker = WORKERS[i];
        const WorkerOps& other = WORKERS[(i + 1) % std::size(WORKERS)];
        SCOPED_TRACE(worker.name);
        test::FastTime time;
        auto chip = std::make_shared<sim::Chip>(test::quick_timing());
        chip->set_clock(monotonic_now);
        std::atomic<bool> destroyed{false};
        auto* device = new BNO055(std::make_unique<WatchedTransport>(chip, destroyed));
        ASSERT_TRUE(device->begin(OpMode::NDOF));
        Deliveries others;
        ASSERT_TRUE(other.start(*device, [&] { others(); }));
        ASSERT_TRUE(others.wait_for(2));
        ASSERT_TRUE(worker.start(*device, [device] { delete device; }));
        const auto give_up = Clock::now() + milliseconds(10000);
        while (!destroyed && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(2));
        EXPECT_TRUE(destroyed);
    }
}

}  // namespace
}  // namespace tarsio
