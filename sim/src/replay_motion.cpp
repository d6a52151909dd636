#include "tarsio/sim/replay_motion.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarsio::sim {
namespace {

std::int16_t int16_at(const std::uint8_t* bytes) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
}

// The 45 output bytes back into a sample, in the chip's register order.
Sample from_outputs(const RecordedSample& recorded) {
    Sample s;
    const std::uint8_t* at = recorded.outputs.data();
    const auto take = [&at](std::int16_t* values, int count) {
        for (int i = 0; i < count; ++i, at += 2) values[i] = int16_at(at);
    };
    take(s.accel, 3);
    take(s.mag, 3);
    take(s.gyro, 3);
    take(s.euler, 3);
    take(s.quat, 4);
    take(s.linear_accel, 3);
    take(s.gravity, 3);
    s.temp = static_cast<std::int8_t>(*at);
    s.calib_stat = recorded.calib_stat;
    return s;
}

bool in_time_order(const std::vector<RecordedSample>& samples) {
    return std::is_sorted(samples.begin(), samples.end(),
                          [](const RecordedSample& a, const RecordedSample& b) { return a.at < b.at; });
}

// Times are taken relative to the first sample: the span and one pass of a
// loop (the span plus its last interval, at most twice the span) must fit.
bool span_fits(const std::vector<RecordedSample>& samples) {
    constexpr std::int64_t LONGEST = std::numeric_limits<std::int64_t>::max() / 2;
    const std::int64_t first = samples.front().at.count();
    const std::int64_t last = samples.back().at.count();
    if (first < 0 && last > LONGEST + first) return false;  // last - first would not fit
    return last - first <= LONGEST;
}

constexpr std::chrono::nanoseconds EARLY = Chip::OUTPUT_PERIOD / 2;

}  // namespace

ReplayMotion::ReplayMotion(std::vector<RecordedSample> samples, bool loop) : samples_(std::move(samples)), loop_(loop) {
    if (samples_.empty()) throw std::invalid_argument("a replay needs at least one sample");
    if (!in_time_order(samples_)) throw std::invalid_argument("a replay's samples must be in time order");
    if (!span_fits(samples_)) throw std::invalid_argument("a replay's samples span more time than it can play");
}

Sample ReplayMotion::at(std::chrono::nanoseconds since_boot) {
    // Time starts at the first read, and again at the first after a boot
    // (whose times start over); none is before the boot.
    since_boot = std::max(since_boot, std::chrono::nanoseconds::zero());
    if (!start_ || since_boot < last_read_) start_ = since_boot;
    last_read_ = since_boot;
    since_boot -= *start_;
    // Looping: one recording's length, plus one sample interval, per pass.
    const auto first = samples_.front().at;
    auto elapsed = since_boot;
    if (loop_ && samples_.size() > 1) {
        const auto pass = samples_.back().at - first + (samples_.back().at - samples_[samples_.size() - 2].at);
        if (pass.count() > 0) elapsed = since_boot % pass;
    }
    // The last sample recorded at or before `elapsed` into the recording, a
    // sample being due half an output period before its time: its time holds
    // the recorder's jitter, and reads on a grid of the recording's own rate
    // would otherwise take many samples one period late (the first twice).
    // The first sample stands before any came.
    const auto after = std::upper_bound(
        samples_.begin(), samples_.end(), elapsed,
        [first](std::chrono::nanoseconds t, const RecordedSample& s) { return t < s.at - first - EARLY; });
    finished_ = !loop_ && after == samples_.end();
    return from_outputs(after == samples_.begin() ? *after : *(after - 1));
}

std::shared_ptr<Chip> chip_replaying(std::vector<RecordedSample> samples, bool loop) {
    auto chip = std::make_shared<Chip>();
    chip->set_motion(std::make_shared<ReplayMotion>(std::move(samples), loop));
    return chip;
}

}  // namespace tarsio::sim
