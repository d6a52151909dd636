// A recording played back through the simulated chip: the recorded outputs
// at the recorded times, held at the end or looped.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "tarsio/sim/replay_motion.hpp"

namespace tarsio::sim {
namespace {

using namespace std::chrono_literals;

// A sample whose accelerometer x reads `marker` counts.
RecordedSample marked(std::chrono::nanoseconds at, std::int16_t marker) {
    RecordedSample s{at, {}, static_cast<std::uint8_t>(marker & 0xFF)};
    s.outputs[0] = static_cast<std::uint8_t>(marker & 0xFF);
    s.outputs[1] = static_cast<std::uint8_t>((marker >> 8) & 0xFF);
    s.outputs[44] = 21;  // temperature
    return s;
}

TEST(ReplayMotion, RecordedOutputsComeAtTheirTimesAndTheLastIsHeld) {
    ReplayMotion replay({marked(5s, 300), marked(5s + 10ms, -2), marked(5s + 20ms, 7)}, false);
    struct Case {
        std::chrono::nanoseconds since_boot;
        std::int16_t accel_x;
    };
    // Each is due half the chip's output period (5 ms) before its time.
    for (const Case& c : {Case{0ms, 300}, Case{4ms, 300}, Case{5ms, -2}, Case{14ms, -2}, Case{15ms, 7}, Case{10s, 7}}) {
        SCOPED_TRACE(c.since_boot.count());
        const Sample s = replay.at(c.since_boot);
        EXPECT_EQ(s.accel[0], c.accel_x);
        EXPECT_EQ(s.temp, 21);
        EXPECT_EQ(s.calib_stat, static_cast<std::uint8_t>(c.accel_x & 0xFF));
    }
}

// Samples whose times carry a recorder's jitter (up to 3 ms either way),
// read on the chip's 10 ms grid: each comes once, none twice, the first too.
TEST(ReplayMotion, ReadsAtTheRecordingsRateGetEachSampleOnce) {
    std::vector<RecordedSample> samples;
    const std::chrono::microseconds jitter[] = {0us, 2900us, -2500us, 1200us, 2999us, -3000us, 800us, 0us};
    for (std::int16_t k = 0; k < 8; ++k) samples.push_back(marked(k * 10ms + jitter[k], k));
    ReplayMotion replay(samples, false);
    for (std::int16_t k = 0; k < 8; ++k) EXPECT_EQ(replay.at(70ms + k * 10ms).accel[0], k) << k;
}

TEST(ReplayMotion, ALoopStartsOverAfterTheLastSample) {
    ReplayMotion replay({marked(0ms, 1), marked(10ms, 2), marked(20ms, 3)}, true);
    EXPECT_EQ(replay.at(0ms).accel[0], 1);
    EXPECT_EQ(replay.at(25ms).accel[0], 3);
    EXPECT_EQ(replay.at(30ms).accel[0], 1);  // one pass: 20 ms of samples and one interval
    EXPECT_EQ(replay.at(44ms).accel[0], 2);
    EXPECT_FALSE(replay.finished());  // a loop has no end
}

// The replay starts at the first read, however long after the boot, and
// again at the first read after a boot; played once, it ends.
TEST(ReplayMotion, TheFirstReadGetsTheFirstSampleAndTheLastEndsIt) {
    ReplayMotion replay({marked(0ms, 1), marked(10ms, 2), marked(20ms, 3)}, false);
    EXPECT_EQ(replay.at(100ms).accel[0], 1);  // the driver's bring-up took 100 ms
    EXPECT_EQ(replay.at(110ms).accel[0], 2);
    EXPECT_FALSE(replay.finished());
    EXPECT_EQ(replay.at(120ms).accel[0], 3);
    EXPECT_TRUE(replay.finished());
    EXPECT_EQ(replay.at(5ms).accel[0], 1);  // booted again
    EXPECT_FALSE(replay.finished());
}

TEST(ReplayMotion, NoSamplesOrSamplesOutOfOrderAreRefused) {
    EXPECT_THROW(ReplayMotion({}, false), std::invalid_argument);
    EXPECT_THROW(ReplayMotion({marked(10ms, 1), marked(0ms, 2)}, false), std::invalid_argument);
}

// A file can hold any times. A span too long to play is refused; any other
// is played at any time since boot without overflowing (fuzzing found one).
TEST(ReplayMotion, ExtremeTimesArePlayedOrRefused) {
    constexpr auto MIN = std::chrono::nanoseconds::min();
    constexpr auto MAX = std::chrono::nanoseconds::max();
    EXPECT_THROW(ReplayMotion({marked(MIN, 1), marked(MAX, 2)}, true), std::invalid_argument);
    EXPECT_THROW(ReplayMotion({marked(-1ns, 1), marked(MAX, 2)}, false), std::invalid_argument);
    for (const bool loop : {false, true}) {
        ReplayMotion late({marked(MAX - 20ms, 1), marked(MAX - 10ms, 2)}, loop);
        ReplayMotion early({marked(MIN, 1), marked(MIN + 10ms, 2)}, loop);
        for (ReplayMotion* replay : {&late, &early}) {
            EXPECT_EQ(replay->at(0ms).accel[0], 1);
            EXPECT_EQ(replay->at(10ms).accel[0], 2);
            EXPECT_EQ(replay->at(MIN).accel[0], 1);  // before the boot: the boot
            EXPECT_EQ(replay->at(MAX).accel[0], loop ? (MAX % 20ms < 5ms ? 1 : 2) : 2);
        }
    }
}

}  // namespace
}  // namespace tarsio::sim
