/*
 * Reads a CSV text into samples laid out as the chip's output registers. The text is checked as
 * UTF-8 and split into lines; the first line that is not blank becomes the header, from which
 * CsvReader learns where each column stands. Each later row is then cut into cells, scaled to
 * counts and packed as bytes. A bad cell throws NoSample deep in the parsing, and CsvReader turns
 * it into a NotARecording that names the path and the line.
 */
#include "recording_csv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "tarsio/sim/recording_file.hpp"

namespace tarsio::sim {
namespace {

// The columns `tarsio stream --format csv` writes, in the order of the
// chip's output registers, with the chip's counts per displayed unit.
struct Column {
    const char* name;
    double counts_per_unit;
};
constexpr Column OUTPUT_COLUMNS[] = {
    {"accel_x_ms2", 100}, {"accel_y_ms2", 100}, {"accel_z_ms2", 100},
    {"mag_x_ut", 16},     {"mag_y_ut", 16},     {"mag_z_ut", 16},
    {"gyro_x_dps", 16},   {"gyro_y_dps", 16},   {"gyro_z_dps", 16},
    {"heading_deg", 16},  {"roll_deg", 16},     {"pitch_deg", 16},
    {"quat_w", 16384},    {"quat_x", 16384},    {"quat_y", 16384},    {"quat_z", 16384},
    {"linear_accel_x_ms2", 100}, {"linear_accel_y_ms2", 100}, {"linear_accel_z_ms2", 100},
    {"gravity_x_ms2", 100},      {"gravity_y_ms2", 100},      {"gravity_z_ms2", 100},
};

// Times beyond this many seconds do not fit the replay's nanoseconds.
constexpr double LATEST_TIME_S = 4e9;

// Not a sample: the caller names the line.
struct NoSample {};

// Quotes have no special meaning: every comma splits. An empty line gives one empty cell, and a
// trailing comma gives an empty last cell, so "a,b," holds three.
std::vector<std::string_view> cells_of(std::string_view line) {
    std::vector<std::string_view> cells;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        // Without a further comma the count is huge, and substr cuts it to the end of the line.
        cells.push_back(line.substr(start, comma - start));
        if (comma == std::string_view::npos) return cells;
        start = comma + 1;
    }
}

// Whether a number's text ended at `end` of `text`, but for trailing blanks:
// at the text's real end, not at a NUL byte inside it.
bool read_whole(const std::string& text, const char* end) {
    // strtod and strtol leave `end` at the start when they find no number, which also covers a
    // cell of blanks alone.
    if (end == text.c_str()) return false;
    const char* const last = text.c_str() + text.size();
    while (end != last && (*end == ' ' || *end == '\t')) ++end;
    return end == last;
}

// A cell as a finite number, surrounding blanks allowed.
double number(std::string_view cell) {
    // A copy, because strtod needs a terminating NUL and a cell is a view into the middle of the
    // text.
    const std::string text(cell);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also accepts "nan" and "inf" and gives infinity for 1e999; none of these can become a
    // count or a time.
    if (!read_whole(text, end) || !std::isfinite(value)) throw NoSample{};
    return value;
}

// The chip's count for `value`: rounded half to even, held to a signed 16-bit register.
std::int16_t count_of(double value, double counts_per_unit) {
    // nearbyint follows the current rounding mode, half to even by default: 0.03125 µT times 16 is
    // 0.5 and becomes 0, where std::round would give 1.
    const double count = std::nearbyint(value * counts_per_unit);
    // A finite value can still overflow when scaled, as 1e308 times 100 does.
    if (!std::isfinite(count)) throw NoSample{};
    return static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, count)));
}

// The temperature must be a whole number: "24" passes, while "24.5" stops at the point and is
// refused. Text too large for a long comes back as the largest or smallest long, so the range
// check catches it too.
std::int8_t temperature_of(std::string_view cell) {
    const std::string text(cell);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (!read_whole(text, end) || value < -128 || value > 127) throw NoSample{};
    return static_cast<std::int8_t>(value);
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length of the sequence: 0xc3 shifted by 5 is 6, so two
        // bytes. A stray continuation byte such as 0x80 fits no case and gets 0.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3
                                   : (lead >> 3) == 0x1e                ? 4 : 0;
        // 0xc0 and 0xc1 could only begin an overlong form of an ASCII character.
        if (length == 0 || i + length > text.size() || (length == 2 && lead < 0xc2)) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Holds the header's layout for all rows. An object exists only if the header has a time and at
// least one output column, so sample() need not check that again.
class CsvReader {
public:
    CsvReader(const std::string& path, std::vector<std::string_view> header) : path_(path) {
        // Columns are found by name, so their order is free and unknown ones are ignored; of two
        // with the same name the later one counts.
        for (std::size_t i = 0; i < header.size(); ++i) columns_[std::string(header[i])] = i;
        // Taken from the header's cells, not from the map, which would count repeated names once.
        width_ = header.size();
        bool outputs = false;
        for (const Column& column : OUTPUT_COLUMNS) outputs = outputs || columns_.count(column.name) != 0;
        outputs = outputs || columns_.count("temp_c") != 0;
        if (columns_.count("time") == 0 || !outputs) {
            refuse("a CSV without a time column and an output column; tarsio stream --format csv writes one");
        }
    }

    RecordedSample sample(std::string_view line, std::size_t number) const {
        const std::vector<std::string_view> cells = cells_of(line);
        if (cells.size() != width_) refuse("line " + std::to_string(number) + " does not hold one cell per column");
        try {
            return sample_of(cells);
        } catch (const NoSample&) {
            refuse("line " + std::to_string(number) + " holds no sample (a cell that is not a number)");
        }
    }

    [[noreturn]] void refuse(const std::string& why) const { throw NotARecording(path_ + ": " + why); }

private:
    // A column the CSV lacks, or a cell left empty because the mode gives
    // no such output, reads as nothing: the chip's 0.
    std::optional<std::string_view> cell(const std::vector<std::string_view>& cells, const char* name) const {
        const auto column = columns_.find(name);
        if (column == columns_.end() || cells[column->second].empty()) return std::nullopt;
        return cells[column->second];
    }

    RecordedSample sample_of(const std::vector<std::string_view>& cells) const {
        RecordedSample sample{};
        const std::optional<std::string_view> time = cell(cells, "time");
        const double seconds = time ? number(*time) : throw NoSample{};
        // Within this bound the nanoseconds reach 4e18 at most, and even the span between two
        // extreme times, 8e18, fits a signed 64-bit count.
        if (std::fabs(seconds) > LATEST_TIME_S) throw NoSample{};
        sample.at = std::chrono::nanoseconds(std::llround(seconds * 1e9));
        // The 22 columns fill 44 bytes, low byte first, and the temperature takes the 45th, so the
        // order of OUTPUT_COLUMNS fixes the layout.
        std::uint8_t* out = sample.outputs.data();
        for (const Column& column : OUTPUT_COLUMNS) {
            const std::optional<std::string_view> text = cell(cells, column.name);
            // The unsigned cast keeps the two's complement bits: -9.81 m/s² is -981 counts,
            // 0xfc2b, stored as 2b fc.
            const auto count = static_cast<std::uint16_t>(text ? count_of(number(*text), column.counts_per_unit) : 0);
            *out++ = static_cast<std::uint8_t>(count & 0xff);
            *out++ = static_cast<std::uint8_t>(count >> 8);
        }
        const std::optional<std::string_view> temp = cell(cells, "temp_c");
        *out = static_cast<std::uint8_t>(temp ? temperature_of(*temp) : 0);
        sample.calib_stat = 0;  // a CSV carries no calibration
        return sample;
    }

    // A reference, so the caller's path must outlive the reader.
    const std::string& path_;
    std::map<std::string, std::size_t> columns_;
    std::size_t width_ = 0;
};

}  // namespace

std::vector<RecordedSample> csv_samples(const std::string& path, std::string_view text) {
    if (!valid_utf8(text)) throw NotARecording(path + ": neither an MCAP file nor a CSV text");
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the end of the text.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF lines
        lines.push_back(line);
        start = end + 1;
    }
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    // A text of blank lines alone gives an empty header, which the constructor refuses, so the
    // loop below starts from a real header line.
    const CsvReader reader(path, first < lines.size() ? cells_of(lines[first]) : std::vector<std::string_view>{});
    std::vector<RecordedSample> samples;
    // Blank lines stay in `lines`, so i + 1 is the line's number in the file, counted from 1.
    for (std::size_t i = first + 1; i < lines.size(); ++i) {
        if (!lines[i].empty()) samples.push_back(reader.sample(lines[i], i + 1));  // blank lines hold no row
    }
    if (samples.empty()) reader.refuse("a CSV without samples");
    return samples;
}

}  // namespace tarsio::sim
