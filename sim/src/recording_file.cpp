/*
 * Loads a recording, MCAP or CSV, as samples sorted by time and starting at zero. The first bytes
 * choose the reader. For MCAP, walk_mcap_messages hands each message to a callback that keeps the
 * output blocks and can stop the walk; whatever was read before damage is kept, and only a file
 * that gave no sample is refused for it. Both readers throw NotARecording instead of returning an
 * empty list, and the final shift to zero relies on that.
 */
#include "tarsio/sim/recording_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstdint>
#include <iterator>
#include <optional>
#include <system_error>

#include "mcap_records.hpp"
#include "recording_csv.hpp"

namespace tarsio::sim {
namespace {

constexpr std::string_view MCAP_MAGIC("\x89MCAP0\r\n", 8);
// The magic and one record's opcode and length: less holds no record.
constexpr std::size_t MCAP_SMALLEST = MCAP_MAGIC.size() + 9;
constexpr std::string_view OUTPUT_BLOCK = "/tarsio/output_block";
constexpr std::size_t BLOCK_LENGTH = 46;  // the 45 output registers and CALIB_STAT

std::string whole_file(const std::string& path) {
    // Cleared first, so that an error left by an earlier call is not reported for this file; EIO
    // stands in when the stream sets none.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path);
    return bytes;
}

// Little-endian: 2e 00 00 00 reads as 46. The caller must make sure that four bytes remain.
std::uint32_t uint32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The data of a std_msgs/UInt8MultiArray in little-endian CDR: the
// encapsulation header, the layout's dimensions (each a label, a size and a
// stride) and data offset, then the bytes. Fields align to 4 from after the
// header. nullopt for a message that does not decode.
std::optional<std::string_view> multi_array_data(std::string_view message) {
    if (message.size() < 4 || message[0] != 0 || message[1] != 1) return std::nullopt;  // CDR, little-endian
    const std::string_view body = message.substr(4);
    std::size_t at = 0;
    const auto next_uint32 = [&]() -> std::optional<std::uint32_t> {
        // Rounds up to a multiple of 4: after a label that ends at 5, the next field starts at 8.
        at = (at + 3) & ~std::size_t{3};
        if (at + 4 > body.size()) return std::nullopt;
        at += 4;
        return uint32_at(body, at - 4);
    };
    const std::optional<std::uint32_t> dimensions = next_uint32();
    // A cheap bound on a damaged count, since each dimension takes more than one byte.
    if (!dimensions || *dimensions > body.size()) return std::nullopt;
    for (std::uint32_t d = 0; d < *dimensions; ++d) {
        const std::optional<std::uint32_t> label = next_uint32();
        // `at` never passes the end of the body here, so the subtraction cannot wrap, whereas at +
        // *label might where size_t is 32 bits.
        if (!label || *label > body.size() - at) return std::nullopt;
        at += *label;
        if (!next_uint32() || !next_uint32()) return std::nullopt;  // size and stride
    }
    // The first call steps over data_offset and the second reads the byte count. With no
    // dimensions these sit at 4 and 8 of the body, and the data begins at 12.
    const std::optional<std::uint32_t> size = next_uint32() ? next_uint32() : std::nullopt;  // after data_offset
    if (!size || *size > body.size() - at) return std::nullopt;
    return body.substr(at, *size);
}

// The block must hold at least 46 bytes and log_time must fit a signed 64-bit count; the caller
// checks both.
RecordedSample recorded(std::uint64_t log_time, std::string_view block) {
    RecordedSample sample{std::chrono::nanoseconds(static_cast<std::int64_t>(log_time)), {},
                          static_cast<std::uint8_t>(block[45])};
    std::copy(block.begin(), block.begin() + 45, sample.outputs.begin());
    return sample;
}

std::vector<RecordedSample> mcap_samples(const std::string& path, std::string_view file) {
    if (file.size() < MCAP_SMALLEST) {
        throw NotARecording(path + ": an MCAP file cut off after " + std::to_string(file.size()) +
                            " bytes, before its first record");
    }
    std::vector<RecordedSample> samples;
    std::string undecodable;
    std::size_t wrong_length = 0;
    // Returning false ends the walk without a reason from the walker, so the cause is left in the
    // variables above.
    const auto take = [&](const McapMessage& message) {
        if (message.topic != OUTPUT_BLOCK) return true;
        const std::optional<std::string_view> block =
            message.encoding == "cdr" ? multi_array_data(message.data) : std::nullopt;
        if (!block || message.log_time > static_cast<std::uint64_t>(INT64_MAX)) {
            undecodable = "a " + std::string(OUTPUT_BLOCK) + " message that does not decode";
            return false;  // a damaged message: the file ends here
        }
        if (block->size() != BLOCK_LENGTH) {
            wrong_length = block->size();
            return false;
        }
        samples.push_back(recorded(message.log_time, *block));
        return true;
    };
    std::string damage;
    try {
        damage = walk_mcap_messages(file, take);
    } catch (const Oversized& refusal) {
        // Refused even if samples were already read, unlike a file that is merely cut off.
        throw NotARecording(path + ": " + refusal.what());
    }
    if (wrong_length != 0) {
        throw NotARecording(path + ": a " + std::string(OUTPUT_BLOCK) + " message of " + std::to_string(wrong_length) +
                            " bytes, not " + std::to_string(BLOCK_LENGTH));
    }
    // A recording cut short (its recorder killed, its disk full) keeps what was read.
    const std::string why = undecodable.empty() ? damage : undecodable;
    // Damage matters only when nothing was read before it; otherwise the samples so far are the
    // recording.
    if (samples.empty() && !why.empty()) {
        throw NotARecording(path + ": not a readable MCAP file (" + why + ")");
    }
    if (samples.empty()) {
        throw NotARecording(path + ": an MCAP file without a " + std::string(OUTPUT_BLOCK) +
                            " topic, not a tarsio recording");
    }
    return samples;
}

}  // namespace

std::vector<RecordedSample> read_recording(const std::string& path) { return recording_samples(path, whole_file(path)); }

// Five bytes of the magic are enough to choose the MCAP reader, so a file cut off inside the magic
// is reported as a short MCAP file and not as a bad CSV.
std::vector<RecordedSample> recording_samples(const std::string& path, std::string_view file) {
    if (file.empty()) throw NotARecording(path + ": an empty file, not a recording");
    std::vector<RecordedSample> samples =
        file.substr(0, 5) == MCAP_MAGIC.substr(0, 5) ? mcap_samples(path, file) : csv_samples(path, file);
    // Stable, so samples with equal times keep the order of the file.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const RecordedSample& a, const RecordedSample& b) { return a.at < b.at; });
    // After the sort the front is the earliest: times of 5 s and 7 s become 0 s and 2 s. It is
    // copied, because the loop changes the front sample itself.
    const std::chrono::nanoseconds first = samples.front().at;
    for (RecordedSample& sample : samples) sample.at -= first;
    return samples;
}

}  // namespace tarsio::sim
