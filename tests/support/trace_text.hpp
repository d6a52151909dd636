// The simulated chip's trace as short strings, so tests can compare whole
// sequences: "R00", "W3D=0C", "W55=[22]", "p1:W08=1D", "open", "close".
#pragma once

#include <string>
#include <vector>

#include "tarsio/sim/chip.hpp"

namespace tarsio::test {

std::string describe(const sim::TraceEntry& entry);
// Every entry, failed transfers marked with a trailing "!".
std::vector<std::string> all_events(const std::vector<sim::TraceEntry>& trace);
// Only the writes the chip acknowledged, in order.
std::vector<std::string> acked_writes(const std::vector<sim::TraceEntry>& trace);

}  // namespace tarsio::test
