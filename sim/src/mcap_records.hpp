// The messages of an MCAP file in the order they were written, read from
// its records with chunks opened (stored plain or zstd-compressed), up to
// where the file is cut off or damaged. A file whose recorder was killed has
// no summary and no index, so nothing but this order reaches its messages.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarsio::sim {

struct McapMessage {
    std::string_view topic;
    std::string_view encoding;  // the channel's message encoding, "cdr" for ROS 2
    std::uint64_t log_time;     // nanoseconds
    std::string_view data;
};

// A file whose chunks open to far more than a recording's would: it is
// refused whole, however many messages came before.
class Oversized : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Calls `on_message` for every message of `file` (its whole bytes, from the
// magic on) until it returns false or the file ends. Returns "" when the
// walk ended at the footer or on request, else why it stopped early: the
// file's records end there (cut off or damaged). Oversized when the chunks
// open to more than 100 times the file's size (at least 64 MiB).
std::string walk_mcap_messages(std::string_view file, const std::function<bool(const McapMessage&)>& on_message);

}  // namespace tarsio::sim
