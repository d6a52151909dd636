// The sample checks on arbitrary output blocks: any bytes, any mode, any
// register and length, without a crash. And the other way round: a block
// the simulated chip makes from its motions at the time the input names is
// never refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device/sample_checks.hpp"
#include "tarsio/sim/chip.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/hand_motion.hpp"

namespace {

constexpr std::uint8_t ACC_DATA = 0x08;
constexpr std::uint8_t OPR_MODE = 0x3D;
constexpr std::size_t BLOCK = 45;

// The chip's 45 output bytes, read in `mode` at `since_boot` of `motion`.
bool motion_block(const std::shared_ptr<tarsio::sim::Motion>& motion, tarsio::OpMode mode,
                  std::chrono::nanoseconds since_boot, std::uint8_t* block) {
    const auto boot = std::chrono::steady_clock::time_point{};
    tarsio::sim::Timing instant;
    instant.boot = instant.enter_config = instant.leave_config = std::chrono::milliseconds{0};
    tarsio::sim::Chip chip(instant);
    chip.set_tracing(false);
    chip.set_clock([] { return std::chrono::steady_clock::time_point{}; });
    chip.pulse_reset_pin();  // boots at the clock's zero
    chip.set_motion(motion);
    const auto value = static_cast<std::uint8_t>(mode);
    if (chip.write(OPR_MODE, &value, 1) != tarsio::sim::Outcome::Ok) return false;
    chip.set_clock([=] { return boot + since_boot; });
    return chip.read(ACC_DATA, block, BLOCK) == tarsio::sim::Outcome::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const auto mode = static_cast<tarsio::OpMode>(data[0] % 13);
    const std::uint8_t reg = data[1];
    static_cast<void>(tarsio::sample_consistent(mode, reg, data + 2, size - 2));
    static_cast<void>(tarsio::sample_consistent(mode, ACC_DATA, data + 2, std::min(size - 2, BLOCK)));

    if (size < 2 + 8) return 0;
    std::uint64_t ticks = 0;
    std::memcpy(&ticks, data + 2, sizeof ticks);
    const auto since_boot = std::chrono::milliseconds{ticks % (24ull * 3600 * 1000)};
    const std::shared_ptr<tarsio::sim::Motion> motion =
        (data[1] & 1) != 0 ? std::shared_ptr<tarsio::sim::Motion>(std::make_shared<tarsio::sim::HandMotion>(data[1]))
                           : std::make_shared<tarsio::sim::DeskMotion>(data[1]);
    std::uint8_t block[BLOCK];
    if (motion_block(motion, mode, since_boot, block) && !tarsio::sample_consistent(mode, ACC_DATA, block, BLOCK)) {
        __builtin_trap();  // a block the chip made was refused
    }
    return 0;
}
