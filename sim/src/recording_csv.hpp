// A CSV of `tarsio stream --format csv` read back as recorded samples.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarsio/sim/replay_motion.hpp"

namespace tarsio::sim {

// The samples of `text`, unsorted, their times as written; NotARecording
// naming `path` for a text that is no such CSV.
std::vector<RecordedSample> csv_samples(const std::string& path, std::string_view text);

}  // namespace tarsio::sim
