#include "mcap_records.hpp"

#include <zstd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace tarsio::sim {
namespace {

constexpr std::string_view MAGIC("\x89MCAP0\r\n", 8);
enum Opcode : std::uint8_t { FOOTER = 0x02, CHANNEL = 0x04, MESSAGE = 0x05, CHUNK = 0x06 };
// A chunk is opened in memory: one that claims more is damaged (tarsio's are
// about half a second of samples, tens of kilobytes).
constexpr std::uint64_t LARGEST_CHUNK = std::uint64_t{256} << 20;
// All chunks together open to at most this many times the file's size, or
// to this floor for a small file: tarsio's recordings open to a few times
// their size, and a file crafted to open to gigabytes is refused.
constexpr std::uint64_t MOST_OPENED_PER_BYTE = 100;
constexpr std::uint64_t MOST_OPENED_FLOOR = std::uint64_t{64} << 20;

// Where the records end before they should: the walk stops with its reason.
class Damaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Little-endian fields read off a span of bytes, each checked against its end.
class Fields {
public:
    explicit Fields(std::string_view bytes) : rest_(bytes) {}

    std::uint64_t uint(int size) {
        const std::string_view bytes = take(static_cast<std::size_t>(size));
        std::uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[i]);
        return value;
    }
    std::string_view take(std::uint64_t size) {
        if (size > rest_.size()) throw Damaged("a record cut off");
        const std::string_view taken = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return taken;
    }
    std::string_view string() { return take(uint(4)); }
    std::string_view rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

struct Channel {
    std::string topic;
    std::string encoding;
};

class Walk {
public:
    Walk(const std::function<bool(const McapMessage&)>& on_message, std::uint64_t file_size)
        : on_message_(on_message), most_opened_(std::max(MOST_OPENED_FLOOR, file_size * MOST_OPENED_PER_BYTE)) {}

    // False once the records end (the footer) or the caller asked to stop.
    bool records(std::string_view bytes) {
        Fields fields(bytes);
        while (!fields.empty()) {
            const auto opcode = static_cast<std::uint8_t>(fields.uint(1));
            const std::string_view content = fields.take(fields.uint(8));
            if (opcode == FOOTER) return false;
            if (!record(opcode, content)) return false;
        }
        return true;
    }

private:
    bool record(std::uint8_t opcode, std::string_view content) {
        Fields fields(content);
        if (opcode == CHANNEL) {
            const auto id = static_cast<std::uint16_t>(fields.uint(2));
            fields.uint(2);  // the schema: the topic alone says what a message is here
            const std::string_view topic = fields.string();
            channels_[id] = Channel{std::string(topic), std::string(fields.string())};
        } else if (opcode == MESSAGE) {
            const auto channel = channels_.find(static_cast<std::uint16_t>(fields.uint(2)));
            fields.uint(4);  // sequence
            const std::uint64_t log_time = fields.uint(8);
            fields.uint(8);  // publish time
            if (channel != channels_.end()) {
                return on_message_({channel->second.topic, channel->second.encoding, log_time, fields.rest()});
            }
        } else if (opcode == CHUNK) {
            if (in_chunk_) throw Damaged("a chunk inside a chunk");
            in_chunk_ = true;
            const bool more = records(chunk_records(fields));
            in_chunk_ = false;
            return more;
        }
        return true;
    }

    std::string_view chunk_records(Fields& fields) {
        fields.uint(8);  // message start time
        fields.uint(8);  // message end time
        const std::uint64_t size = fields.uint(8);
        fields.uint(4);  // CRC of the records
        const std::string_view compression = fields.string();
        const std::string_view stored = fields.take(fields.uint(8));
        if (compression.empty()) return stored;
        if (compression != "zstd") throw Damaged("a chunk compressed with " + std::string(compression) + ", not zstd");
        if (size > LARGEST_CHUNK) throw Damaged("a chunk of " + std::to_string(size) + " bytes");
        opened_ += size;
        if (opened_ > most_opened_) {
            throw Oversized("an MCAP file whose chunks open to more than " + std::to_string(most_opened_) +
                            " bytes, not a recording tarsio wrote");
        }
        chunk_.resize(size);
        const std::size_t opened = ZSTD_decompress(chunk_.data(), chunk_.size(), stored.data(), stored.size());
        if (ZSTD_isError(opened)) throw Damaged(std::string("a chunk zstd cannot open: ") + ZSTD_getErrorName(opened));
        if (opened != size) throw Damaged("a chunk shorter than it says");
        return {chunk_.data(), chunk_.size()};
    }

    const std::function<bool(const McapMessage&)>& on_message_;
    std::map<std::uint16_t, Channel> channels_;
    std::vector<char> chunk_;  // the chunk being walked
    bool in_chunk_ = false;
    const std::uint64_t most_opened_;
    std::uint64_t opened_ = 0;  // the chunks' sizes so far, opened
};

}  // namespace

std::string walk_mcap_messages(std::string_view file, const std::function<bool(const McapMessage&)>& on_message) {
    if (file.substr(0, MAGIC.size()) != MAGIC) return "no MCAP magic";
    try {
        return Walk(on_message, file.size()).records(file.substr(MAGIC.size())) ? "the file ends before its footer" : "";
    } catch (const Damaged& damage) {
        return damage.what();
    }
}

}  // namespace tarsio::sim
