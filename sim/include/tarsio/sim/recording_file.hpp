// tarsio's recordings read back as the chip's output bytes, for a replay:
// an MCAP file of `tarsio record` (whole, or cut short by a killed recorder
// or a full disk) or a CSV of `tarsio stream --format csv`.
// Programs in C++ replay with it (tarsio-ros2 --replay); it needs libzstd,
// which compresses the MCAP file's chunks.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarsio/sim/replay_motion.hpp"

namespace tarsio::sim {

/// A file that holds no recording tarsio can replay; what() is "PATH: why".
class NotARecording : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Every sample of the recording at `path`, in time order, its times since
/// the first. A CSV carries no calibration (CALIB_STAT 0), and its missing
/// columns and empty cells read as the chip's 0. NotARecording for any other
/// file; std::system_error with the errno of a file that cannot be opened.
std::vector<RecordedSample> read_recording(const std::string& path);

/// The same from the file's bytes, `path` naming it in the errors.
std::vector<RecordedSample> recording_samples(const std::string& path, std::string_view file);

}  // namespace tarsio::sim
