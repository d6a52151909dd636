/*
 * Renders trace entries as text for comparison. Both list functions keep the trace's order and get
 * their strings from describe(), so one notation serves them all.
 */
#include "trace_text.hpp"

#include <cstdio>

namespace tarsio::test {
namespace {

// Pads to two uppercase digits: 12 becomes 0C.
std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

}  // namespace

std::string describe(const sim::TraceEntry& entry) {
    switch (entry.event) {
        case sim::Event::Open: return entry.outcome == sim::Outcome::Ok ? "open" : "open!";
        case sim::Event::Close: return "close";
        default: break;
    }
    // Only page 1 is marked; other pages get no prefix.
    std::string text = entry.page == 1 ? "p1:" : "";
    text += entry.event == sim::Event::Read ? "R" : "W";
    text += hex(entry.reg);
    if (entry.event == sim::Event::Write) {
        // A single byte is shown in hex, any other number of bytes as a decimal count: 22 bytes
        // give =[22], whatever their values.
        text += "=" + (entry.bytes.size() == 1 ? hex(entry.bytes[0]) : "[" + std::to_string(entry.bytes.size()) + "]");
    }
    if (entry.outcome == sim::Outcome::NoResponse) text += "!";
    return text;
}

std::vector<std::string> all_events(const std::vector<sim::TraceEntry>& trace) {
    std::vector<std::string> out;
    for (const auto& entry : trace) out.push_back(describe(entry));
    return out;
}

std::vector<std::string> acked_writes(const std::vector<sim::TraceEntry>& trace) {
    std::vector<std::string> out;
    for (const auto& entry : trace) {
        if (entry.event == sim::Event::Write && entry.outcome != sim::Outcome::NoResponse) {
            out.push_back(describe(entry));
        }
    }
    return out;
}

}  // namespace tarsio::test
