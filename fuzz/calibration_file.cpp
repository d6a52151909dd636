// Calibration files of any content: loading never crashes, and a file that
// loads reaches the chip whole: saved again, it gives the same 22 bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_clock.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/transport.hpp"

namespace {

struct Scratch {
    std::string loaded;
    // Written by the driver from what the chip holds, and kept apart from `loaded` so that the two
    // can't be confused.
    std::string saved;
};

// Two file names in a private directory of the temporary directory.
Scratch make_scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarsio-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` names the new directory from here on;
    // parallel fuzzing processes each get their own.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return Scratch{pattern + "/loaded.cal", pattern + "/saved.cal"};
}

// One device serves every input, so calibration from an earlier input is still in the chip when
// the next one loads.
tarsio::BNO055& begun_device() {
    static tarsio::BNO055* device = [] {
        // Comes before begin(), whose waits would otherwise run at full length.
        tarsio::fuzz::run_driver_time_fast();
        tarsio::sim::Timing instant;
        instant.boot = instant.enter_config = instant.leave_config = std::chrono::milliseconds{0};
        auto chip = std::make_shared<tarsio::sim::Chip>(instant);
        chip->set_tracing(false);
        auto* begun = new tarsio::BNO055(std::make_unique<tarsio::sim::ChipTransport>(chip));
        begun->setLogger([](tarsio::LogLevel, std::string_view) {});
        if (!begun->begin(tarsio::OpMode::NDOF)) std::abort();
        return begun;
    }();
    return *device;
}

std::vector<std::uint8_t> contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch = make_scratch();
    tarsio::BNO055& device = begun_device();
    {
        // The inner scope closes the file, flushing it before the driver reads it; trunc drops the
        // tail of a longer previous input.
        std::ofstream file(scratch.loaded, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) std::abort();
    }
    if (!device.loadCalibrationFile(scratch.loaded)) return 0;
    if (!device.saveCalibrationFile(scratch.saved)) __builtin_trap();
    // Compares whole files, so accepting trailing bytes traps too: 23 bytes loaded can't equal 22
    // saved.
    if (contents(scratch.saved) != std::vector<std::uint8_t>(data, data + size)) __builtin_trap();
    return 0;
}
