// Recordings read back for a replay: the chip's counts from a CSV, the
// output blocks of an MCAP file (whole, cut short, or damaged), and a clear
// reason for every file that is no recording.
#include "tarsio/sim/recording_file.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tarsio::sim::NotARecording;
using tarsio::sim::RecordedSample;
using tarsio::sim::recording_samples;

// Joins two bytes, low one first, and reads them as signed: 0x9C then 0xFF gives 0xFF9C, which is
// -100. The offset must leave room for the second byte.
std::int16_t count_at(const RecordedSample& s, std::size_t register_offset) {
    return static_cast<std::int16_t>(s.outputs[register_offset] | s.outputs[register_offset + 1] << 8);
}

// Offsets from ACC_DATA (0x08) of the outputs the tests look at.
constexpr std::size_t ACCEL_X = 0, HEADING = 18, QUAT_W = 24, TEMP = 44;

// Gives the reason for a refused file, or "(read)" for one that was accepted, so a wrong
// acceptance shows up as a plain text mismatch. An exception of another type passes through and
// fails the test.
std::string refusal(std::string_view bytes) {
    try {
        recording_samples("rec", bytes);
    } catch (const NotARecording& error) {
        return error.what();
    }
    return "(read)";
}

TEST(RecordingFile, ACsvGivesTheChipsCountsInTimeOrder) {
    // Mixes both line endings, a blank line and rows out of time order. Times come back in
    // nanoseconds from the earliest row, so 10.01 becomes 10,000,000.
    const std::string csv =
        "time,heading_deg,quat_w,accel_x_ms2,temp_c\r\n"
        "10.02,0.09375,1.0,400,24\r\n"
        "\r\n"
        "10.00,0.03125,0.5,-1.005,-3\n"
        "10.01,,,,\n";
    const std::vector<RecordedSample> samples = recording_samples("rec", csv);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].at.count(), 0);
    EXPECT_EQ(samples[1].at.count(), 10'000'000);
    EXPECT_EQ(samples[2].at.count(), 20'000'000);
    // Counts rounded half to even, held to 16 bits; empty cells and missing columns read 0.
    EXPECT_EQ(count_at(samples[0], HEADING), 0);  // 0.5 counts
    // At 16 counts per degree, 0.09375 is 1.5 and goes to the even 2, while 0.03125 is 0.5 and
    // goes to the even 0.
    EXPECT_EQ(count_at(samples[2], HEADING), 2);  // 1.5 counts
    // One is 16384 counts, so 0.5 gives 8192.
    EXPECT_EQ(count_at(samples[0], QUAT_W), 8192);
    EXPECT_EQ(count_at(samples[0], ACCEL_X), -100);
    // At 100 counts per m/s², 400 would be 40000, so it is held at the largest 16-bit value.
    EXPECT_EQ(count_at(samples[2], ACCEL_X), 32767);
    EXPECT_EQ(static_cast<std::int8_t>(samples[0].outputs[TEMP]), -3);
    EXPECT_EQ(count_at(samples[1], QUAT_W), 0);
    EXPECT_EQ(count_at(samples[1], 2), 0);  // accel y: no such column
    EXPECT_EQ(samples[2].calib_stat, 0);    // a CSV carries no calibration
}

TEST(RecordingFile, WhatIsNoRecordingIsNamedWithItsReason) {
    // Strings with a NUL inside are given an explicit length, because a plain literal would end at
    // the NUL and the case would lose its point.
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"", "rec: an empty file, not a recording"},
        {"time,heading_deg\n", "rec: a CSV without samples"},
        {"heading_deg,roll_deg\n90,1\n", "rec: a CSV without a time column and an output column"},
        {"time,heading_deg\n0.0,1,2\n", "rec: line 2 does not hold one cell per column"},
        {"time,heading_deg\n0.0,1\n0.1\n", "rec: line 3 does not hold one cell per column"},
        {"time,heading_deg\n0.0,north\n", "rec: line 2 holds no sample (a cell that is not a number)"},
        {"time,heading_deg\n0.0,inf\n", "rec: line 2 holds no sample"},
        {"time,heading_deg\n,1\n", "rec: line 2 holds no sample"},
        {"time,temp_c\n0.0,200\n", "rec: line 2 holds no sample"},
        {std::string("time,heading_deg\n0.0,9\0 99\n", 26), "rec: line 2 holds no sample"},  // a NUL inside a number
        {"time,heading_deg\n2e10,1\n", "rec: line 2 holds no sample"},  // a time past the replay's nanoseconds
        {"time,heading_deg\n0.0,\xff\xfe\n", "rec: neither an MCAP file nor a CSV text"},
        {std::string("\x89MCAP0\r\n\x01\x02", 10), "rec: an MCAP file cut off after 10 bytes, before its first record"},
    };
    for (const auto& c : cases) {
        // Only the start of the message is compared, so an entry may leave off the detail that
        // follows. A message shorter than the entry still fails.
        EXPECT_EQ(refusal(c.bytes).substr(0, c.reason.size()), c.reason) << c.bytes;
    }
}

// An MCAP file built record by record.
class Mcap {
public:
    // Every file starts with the 8-byte magic and a header record. The static helpers build framed
    // records as strings, and add() appends them, directly or packed inside a chunk first.
    Mcap() {
        bytes_.assign("\x89MCAP0\r\n", 8);
        record(0x01, string("ros2") + string("test"));  // header: profile, library
    }
    // Writes the lowest `size` bytes of the value, low byte first: uint(46, 4) gives 2E 00 00 00.
    static std::string uint(std::uint64_t value, int size) {
        std::string out;
        for (int i = 0; i < size; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
        return out;
    }
    static std::string string(const std::string& text) { return uint(text.size(), 4) + text; }
    // One opcode byte, an 8-byte content length, then the content, so the framing adds 9 bytes to
    // each record.
    static std::string framed(std::uint8_t opcode, const std::string& content) {
        return std::string(1, static_cast<char>(opcode)) + uint(content.size(), 8) + content;
    }
    // Names schema 1, though no test adds a schema record. The empty metadata map at the end is
    // just its zero length.
    static std::string channel(std::uint16_t id, const std::string& topic) {
        return framed(0x04, uint(id, 2) + uint(1, 2) + string(topic) + string("cdr") + uint(0, 4));
    }
    // A std_msgs/UInt8MultiArray of `data` in little-endian CDR, without dimensions.
    static std::string message(std::uint16_t channel, std::uint64_t log_time, const std::string& data) {
        // The 4-byte encapsulation header marks little-endian data; then come an empty dimension
        // list, a zero data offset, and the length and bytes of the data. A 46-byte block makes 62
        // bytes.
        const std::string cdr = std::string("\x00\x01\x00\x00", 4) + uint(0, 4) + uint(0, 4) + uint(data.size(), 4) + data;
        return framed(0x05, uint(channel, 2) + uint(0, 4) + uint(log_time, 8) + uint(log_time, 8) + cdr);
    }
    static std::string chunk(const std::string& records) {
        // The chunk's start and end times stay 0 whatever its messages hold, so sample times have
        // to come from the messages themselves. A checksum of 0 means none is given.
        return framed(0x06, uint(0, 8) + uint(0, 8) + uint(records.size(), 8) + uint(0, 4) + string("") +
                                uint(records.size(), 8) + records);
    }
    static std::string zstd_chunk(const std::string& records) {
        // Sized for the worst case, so compression cannot run out of room, then cut to the length
        // really written.
        std::string packed(ZSTD_compressBound(records.size()), '\0');
        packed.resize(ZSTD_compress(packed.data(), packed.size(), records.data(), records.size(), 1));
        return framed(0x06, uint(0, 8) + uint(0, 8) + uint(records.size(), 8) + uint(0, 4) + string("zstd") +
                                uint(packed.size(), 8) + packed);
    }
    static std::string block(std::uint8_t first_byte) {
        // Byte 0 stands for register 0x08, so byte 45 is 0x35, right after the temperature at 44.
        std::string b(46, '\0');
        b[0] = static_cast<char>(first_byte);
        b[45] = '\xff';  // CALIB_STAT: all levels 3
        return b;
    }

    // Takes a record that is already framed; raw content goes through record() instead. Returning
    // the object lets calls be chained.
    Mcap& add(const std::string& framed_record) {
        bytes_ += framed_record;
        return *this;
    }
    Mcap& record(std::uint8_t opcode, const std::string& content) { return add(framed(opcode, content)); }
    // Adds the footer and closing magic to a copy, so the same object can take more records
    // afterwards.
    std::string finished() const { return bytes_ + framed(0x02, uint(0, 8) + uint(0, 8) + uint(0, 4)) + "\x89MCAP0\r\n"; }
    // Leaves out the footer and closing magic, as in a file whose writer stopped. `drop` must not
    // exceed the bytes held.
    std::string cut(std::size_t drop) const { return bytes_.substr(0, bytes_.size() - drop); }

private:
    std::string bytes_;
};

constexpr const char* BLOCKS = "/tarsio/output_block";

TEST(RecordingFile, AnMcapFileGivesItsOutputBlocksInChunksOrNot) {
    Mcap file;
    file.add(Mcap::channel(1, "/imu/data")).add(Mcap::channel(2, BLOCKS));
    // The chunk's block is 10 ns later than the one written after it, so the samples must be
    // sorted by time and not kept in file order.
    file.add(Mcap::chunk(Mcap::message(2, 2'000'000'010, Mcap::block(7)) + Mcap::message(1, 5, Mcap::block(0))));
    file.add(Mcap::message(2, 2'000'000'000, Mcap::block(9)));
    const std::vector<RecordedSample> samples = recording_samples("rec", file.finished());
    ASSERT_EQ(samples.size(), 2u);  // the other topic's message is not a sample
    EXPECT_EQ(samples[0].outputs[0], 9);
    EXPECT_EQ(samples[1].outputs[0], 7);
    EXPECT_EQ(samples[1].at.count(), 10);
    EXPECT_EQ(samples[1].calib_stat, 0xff);

    // Cut short inside a record (a killed recorder): what came before is kept.
    file.add(Mcap::message(2, 2'000'000'020, Mcap::block(3)));
    // The last message takes 93 bytes with its framing, so dropping 20 ends the file inside it and
    // leaves the two earlier samples whole.
    EXPECT_EQ(recording_samples("rec", file.cut(20)).size(), 2u);
}

TEST(RecordingFile, AnMcapFileWithoutSamplesSaysWhy) {
    // The file cut by 3 bytes is refused because no sample precedes the cut; the test above
    // accepts a cut that follows samples.
    const struct {
        std::string file;
        std::string reason;
    } cases[] = {
        {Mcap().add(Mcap::channel(1, "/other")).add(Mcap::message(1, 1, "x")).finished(),
         "rec: an MCAP file without a /tarsio/output_block topic, not a tarsio recording"},
        {Mcap().add(Mcap::channel(2, BLOCKS)).add(Mcap::message(2, 1, std::string(45, '\0'))).finished(),
         "rec: a /tarsio/output_block message of 45 bytes, not 46"},
        {Mcap().add(Mcap::chunk(Mcap::channel(2, BLOCKS) + Mcap::chunk(Mcap::message(2, 1, Mcap::block(1)))))
             .finished(),
         "rec: not a readable MCAP file (a chunk inside a chunk)"},
        {Mcap().add(Mcap::channel(2, BLOCKS)).cut(3), "rec: not a readable MCAP file (a record cut off)"},
        {std::string("\x89MCAP0\r\ngarbage-garbage"), "rec: not a readable MCAP file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.file).substr(0, c.reason.size()), c.reason);
    }
}

// Chunks that open to far more than the file's size (zeros compress a
// thousandfold) are refused whole, though samples came before them.
TEST(RecordingFile, AnMcapFileThatOpensToFarMoreThanItsSizeIsRefused) {
    Mcap file;
    file.add(Mcap::channel(2, BLOCKS)).add(Mcap::zstd_chunk(Mcap::message(2, 1, Mcap::block(1))));
    const std::string padding = Mcap::framed(0x0F, std::string(std::size_t{32} << 20, '\0'));  // an opcode skipped
    // Three chunks of 32 MiB open to 96 MiB, past the limit of 64 MiB.
    for (int i = 0; i < 3; ++i) file.add(Mcap::zstd_chunk(padding));
    const std::string bytes = file.finished();
    // Checks the premise first: the file must be less than a hundredth of what its padding opens
    // to.
    ASSERT_LT(bytes.size() * 100, std::size_t{96} << 20);
    EXPECT_EQ(refusal(bytes), "rec: an MCAP file whose chunks open to more than 67108864 bytes, not a recording "
                              "tarsio wrote");
    // Two of them open to less than the floor: read.
    Mcap within;
    within.add(Mcap::channel(2, BLOCKS)).add(Mcap::zstd_chunk(Mcap::message(2, 1, Mcap::block(1))));
    // A second padding chunk would exceed 64 MiB by its record framing alone.
    within.add(Mcap::zstd_chunk(padding));
    EXPECT_EQ(recording_samples("rec", within.finished()).size(), 1u);
}

}  // namespace
