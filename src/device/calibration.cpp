// Calibration levels, the offsets block and axis placement.
#include <array>
#include <string>
#include <utility>

#include "bus/decode.hpp"
#include "device/impl.hpp"
#include "bus/registers.hpp"
#include "os/time_source.hpp"

namespace tarsio {
namespace {

// The eleven fields of Offsets in register order.
constexpr std::int16_t Offsets::*OFFSET_FIELDS[] = {
    &Offsets::accel_offset_x, &Offsets::accel_offset_y, &Offsets::accel_offset_z,
    &Offsets::mag_offset_x,   &Offsets::mag_offset_y,   &Offsets::mag_offset_z,
    &Offsets::gyro_offset_x,  &Offsets::gyro_offset_y,  &Offsets::gyro_offset_z,
    &Offsets::accel_radius,   &Offsets::mag_radius,
};
static_assert(sizeof OFFSET_FIELDS / sizeof OFFSET_FIELDS[0] * 2 == std::tuple_size<OffsetsBlock>::value,
              "one field per register pair");

// The chip accepts configuration registers only in Config mode: switch there,
// run the step, and return to the mode in use before, whatever the step did.
// One bracket at a time: a second one waits, and so finds the first one's
// mode restored rather than its temporary Config.
template <typename Step>
auto in_config_mode(BNO055::Impl& impl, Step step) -> decltype(step()) {
    const ConfigBracket bracket(impl);
    struct Resume {
        BNO055::Impl& impl;
        OpMode mode;
        ~Resume() { impl.setMode(mode); }
    } resume{impl, impl.current_mode.load()};
    impl.setMode(OpMode::Config);
    return step();
}

}  // namespace

CalibrationStatus BNO055::Impl::getCalibrationStatus() {
    if (refuseClosed()) throw IMUError("Failed to get calibration status");
    std::uint8_t levels = 0;
    const ReadPass pass(gate, ReadPass::Wait);
    if (!read8(reg::CALIB_STAT, levels, retries::REGISTER_READ)) throw IMUError("Failed to get calibration status");
    return CalibrationStatus{static_cast<std::uint8_t>((levels >> 6) & 0x03),
                             static_cast<std::uint8_t>((levels >> 4) & 0x03),
                             static_cast<std::uint8_t>((levels >> 2) & 0x03),
                             static_cast<std::uint8_t>(levels & 0x03)};
}

// The read, its check against the cache and the caching are one bracket:
// another thread's setSensorOffsets between them would leave its new block
// in the cache beside this read's older one, and a zero block read before it
// would pass for a chip that lost its configuration.
bool BNO055::Impl::getSensorOffsets(OffsetsBlock& block, int reads) {
    if (refuseClosed()) return false;
    const ConfigBracket bracket(*this);
    bool agreed = true;
    const bool ok = in_config_mode(*this, [&] {
        sleep_for(wait::CONFIG_SETTLE);
        if (!readLen(reg::OFFSETS, block.data(), val::OFFSETS_LEN, retries::BLOCK_READ)) return false;
        for (int i = 1; i < reads && agreed; ++i) {
            OffsetsBlock again{};
            if (!readLen(reg::OFFSETS, again.data(), val::OFFSETS_LEN, retries::BLOCK_READ)) return false;
            agreed = again == block;
        }
        return true;
    });
    if (!agreed) {
        // The block does not change in Config mode: the bus corrupted a read.
        refuseSample();
        log(LogLevel::Warning, "BNO055 offsets read differently twice (corrupted on the bus); not taken");
        return false;
    }
    if (!ok || lostCachedOffsets(block)) return false;
    cacheOffsets(block);
    return true;
}

// The offsets of a chip that reset itself read all zero, radii included,
// which no calibration ever gives. Read back in place of offsets the driver
// holds, they must not replace those: the chip gets them back instead.
bool BNO055::Impl::lostCachedOffsets(const OffsetsBlock& block) {
    const OffsetsBlock zero{};
    std::lock_guard<std::mutex> lock(bus_mutex);
    if (block != zero || !offsets_valid || cached_offsets == zero) return false;
    log(LogLevel::Warning, "BNO055 offsets read back as zero: the chip lost its configuration; restoring it");
    static_cast<void>(reconnect());
    return true;
}

CalibrationStatus BNO055::getCalibrationStatus() { return impl_->getCalibrationStatus(); }

bool BNO055::getSensorOffsets(OffsetsBlock& block) { return impl_->getSensorOffsets(block, 1); }

bool BNO055::getSensorOffsets(Offsets& offsets) {
    OffsetsBlock block{};
    if (!getSensorOffsets(block)) return false;
    for (std::size_t i = 0; i < 11; ++i) offsets.*OFFSET_FIELDS[i] = decode::int16_le(&block[2 * i]);
    return true;
}

void BNO055::Impl::cacheOffsets(const OffsetsBlock& block) {
    std::lock_guard<std::mutex> lock(bus_mutex);
    cached_offsets = block;
    offsets_valid = true;
}

// The block is cached before any transfer, so a later reconnect writes it
// even when every write here fails; and inside the bracket, so that another
// thread's offsets read cannot find the chip's old block beside the new cache
// and take the difference for a lost configuration.
void BNO055::Impl::setSensorOffsets(const OffsetsBlock& block) {
    if (refuseClosed()) return;
    const ConfigBracket bracket(*this);
    cacheOffsets(block);
    in_config_mode(*this, [&] {
        sleep_for(wait::CONFIG_SETTLE);
        writeLen(reg::OFFSETS, block.data(), val::OFFSETS_LEN, retries::OFFSETS_WRITE);
    });
}

void BNO055::setSensorOffsets(const OffsetsBlock& block) { impl_->setSensorOffsets(block); }

void BNO055::setSensorOffsets(const Offsets& offsets) {
    OffsetsBlock block{};
    for (std::size_t i = 0; i < 11; ++i) {
        const auto value = static_cast<std::uint16_t>(offsets.*OFFSET_FIELDS[i]);
        block[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        block[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    setSensorOffsets(block);
}

void BNO055::setAxisRemap(AxisMapConfig config) {
    if (impl_->refuseClosed()) return;
    const auto value = static_cast<std::uint8_t>(config);
    impl_->axis_remap = value;
    in_config_mode(*impl_, [&] { impl_->write8(reg::AXIS_MAP_CONFIG, value, retries::REGISTER_WRITE); });
}

bool BNO055::setPlacement(int placement) {
    static constexpr std::array<std::pair<AxisMapConfig, AxisMapSign>, 8> PLACEMENTS = {{
        {AxisMapConfig::P0, AxisMapSign::P0}, {AxisMapConfig::P1, AxisMapSign::P1},
        {AxisMapConfig::P2, AxisMapSign::P2}, {AxisMapConfig::P3, AxisMapSign::P3},
        {AxisMapConfig::P4, AxisMapSign::P4}, {AxisMapConfig::P5, AxisMapSign::P5},
        {AxisMapConfig::P6, AxisMapSign::P6}, {AxisMapConfig::P7, AxisMapSign::P7},
    }};
    Impl& impl = *impl_;
    if (impl.refuseClosed()) return false;
    if (placement < 0 || placement >= static_cast<int>(PLACEMENTS.size())) {
        impl.fail(ErrorCode::InvalidArgument, "No placement P" + std::to_string(placement) + " (P0 to P7)");
        return false;
    }
    const auto remap = static_cast<std::uint8_t>(PLACEMENTS[static_cast<std::size_t>(placement)].first);
    const auto sign = static_cast<std::uint8_t>(PLACEMENTS[static_cast<std::size_t>(placement)].second);
    return in_config_mode(impl, [&] {
        impl.axis_remap = remap;  // both within the bracket: two placements set at once never mix
        impl.axis_sign = sign;
        if (impl.known_mode != static_cast<std::uint8_t>(OpMode::Config)) {
            impl.fail(ErrorCode::Transfer, "The placement was not written: the chip did not enter Config mode");
            return false;
        }
        const bool remapped = impl.write8(reg::AXIS_MAP_CONFIG, remap, retries::REGISTER_WRITE);
        const bool signs_set = impl.write8(reg::AXIS_MAP_SIGN, sign, retries::REGISTER_WRITE);
        return remapped && signs_set;
    });
}

void BNO055::setAxisSign(AxisMapSign sign) {
    if (impl_->refuseClosed()) return;
    const auto value = static_cast<std::uint8_t>(sign);
    impl_->axis_sign = value;
    in_config_mode(*impl_, [&] { impl_->write8(reg::AXIS_MAP_SIGN, value, retries::REGISTER_WRITE); });
}

}  // namespace tarsio
