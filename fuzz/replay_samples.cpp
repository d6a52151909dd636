// Recorded samples as a replay file can hold them: any times and bytes. The
// replay takes them or refuses them with std::invalid_argument, and then
// answers for any time since boot without a crash or an overflow.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tarsio/sim/replay_motion.hpp"

namespace {

using tarsio::sim::RecordedSample;

constexpr std::size_t SAMPLE_BYTES = 8 + 45 + 1;

std::int64_t int64_at(const std::uint8_t* bytes) {
    std::int64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

// Input: a loop flag, then samples of (time in ns, 45 output bytes, CALIB_STAT).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool loop = (data[0] & 1) != 0;
    std::vector<RecordedSample> samples;
    std::size_t at = 1;
    for (; at + SAMPLE_BYTES <= size; at += SAMPLE_BYTES) {
        RecordedSample sample{};
        sample.at = std::chrono::nanoseconds{int64_at(data + at)};
        std::memcpy(sample.outputs.data(), data + at + 8, sample.outputs.size());
        sample.calib_stat = data[at + 8 + 45];
        samples.push_back(sample);
    }
    try {
        tarsio::sim::ReplayMotion replay(std::move(samples), loop);
        for (const auto since_boot : {std::int64_t{0}, std::int64_t{1} << 40, INT64_MAX, INT64_MIN}) {
            static_cast<void>(replay.at(std::chrono::nanoseconds{since_boot}));
        }
        if (at + 8 <= size) static_cast<void>(replay.at(std::chrono::nanoseconds{int64_at(data + at)}));
    } catch (const std::invalid_argument&) {
        // refused: no samples, or not in time order
    }
    return 0;
}
