// Any file given to --replay: its samples are read, or it is refused with
// NotARecording, and what is read replays; no crash, no overflow, no leak.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarsio/sim/recording_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<tarsio::sim::RecordedSample> samples;
    try {
        samples = tarsio::sim::recording_samples("input", {reinterpret_cast<const char*>(data), size});
    } catch (const tarsio::sim::NotARecording&) {
        return 0;
    }
    try {
        tarsio::sim::ReplayMotion replay(std::move(samples), false);  // a span too long to replay is refused
        replay.at(std::chrono::seconds(1));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
