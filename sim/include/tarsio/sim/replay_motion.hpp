// A recording played back: the chip's outputs and calibration status take
// the recorded values at the recorded times, counted from the first time the
// chip's outputs are read after its boot, so that a replay starts at its
// first sample; after the last sample the chip holds it, or starts over when
// looping.
// Reading the recording's file is the caller's business (the Python module
// reads tarsio's MCAP and CSV recordings); this takes the samples.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarsio/sim/chip.hpp"

namespace tarsio::sim {

/// One sample of a recording.
struct RecordedSample {
    std::chrono::nanoseconds at;          ///< since the recording's first sample
    std::array<std::uint8_t, 45> outputs;  ///< the registers from ACC_DATA (0x08) on, as read
    std::uint8_t calib_stat;  ///< CALIB_STAT as read
};

/// A recording played back: the recorded outputs at the recorded times.
class ReplayMotion : public Motion {
public:
    /// `samples` in time order, at least one; std::invalid_argument otherwise.
    ReplayMotion(std::vector<RecordedSample> samples, bool loop);

    /// The sample recorded last at or before the time since the first read
    /// after the boot (`since_boot` of that read).
    Sample at(std::chrono::nanoseconds since_boot) override;
    /// Its calibration levels are the recorded ones.
    bool carries_calibration() const override { return true; }
    /// Played once, true from the last sample on.
    bool finished() const override { return finished_; }

private:
    std::vector<RecordedSample> samples_;
    bool loop_;
    std::optional<std::chrono::nanoseconds> start_;  // since_boot of the first read after the boot
    std::chrono::nanoseconds last_read_{0};
    bool finished_ = false;
};

/// A simulated chip that replays `samples`, with the real boot and mode timing.
std::shared_ptr<Chip> chip_replaying(std::vector<RecordedSample> samples, bool loop);

}  // namespace tarsio::sim
