// BNO055 registers, values and timings, named as in the chip's datasheet,
// and the attempts the driver gives each kind of transfer.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarsio::reg {

// Page 0
constexpr std::uint8_t CHIP_ID = 0x00;
constexpr std::uint8_t PAGE_ID = 0x07;
constexpr std::uint8_t ACC_DATA = 0x08;
constexpr std::uint8_t MAG_DATA = 0x0E;
constexpr std::uint8_t GYR_DATA = 0x14;
constexpr std::uint8_t EUL_DATA = 0x1A;
constexpr std::uint8_t QUA_DATA = 0x20;
constexpr std::uint8_t LIA_DATA = 0x28;
constexpr std::uint8_t GRV_DATA = 0x2E;
constexpr std::uint8_t TEMP = 0x34;
constexpr std::uint8_t CALIB_STAT = 0x35;
constexpr std::uint8_t UNIT_SEL = 0x3B;
constexpr std::uint8_t OPR_MODE = 0x3D;
constexpr std::uint8_t PWR_MODE = 0x3E;
constexpr std::uint8_t SYS_TRIGGER = 0x3F;
constexpr std::uint8_t AXIS_MAP_CONFIG = 0x41;
constexpr std::uint8_t AXIS_MAP_SIGN = 0x42;
constexpr std::uint8_t OFFSETS = 0x55;  // ACC_OFFSET_X_LSB, start of the 22-byte block

// Page 1
constexpr std::uint8_t ACC_CONFIG = 0x08;
constexpr std::uint8_t GYR_CONFIG_0 = 0x0A;
constexpr std::uint8_t GYR_CONFIG_1 = 0x0B;

}  // namespace tarsio::reg

namespace tarsio::val {

constexpr std::uint8_t CHIP_ID_BNO055 = 0xA0;
constexpr std::uint8_t PAGE_0 = 0x00;
constexpr std::uint8_t PAGE_1 = 0x01;
constexpr std::uint8_t POWER_NORMAL = 0x00;
constexpr std::uint8_t POWER_SUSPEND = 0x02;
constexpr std::uint8_t TRIGGER_RESET = 0x20;
constexpr std::uint8_t TRIGGER_EXT_CRYSTAL = 0x80;
constexpr std::uint8_t TRIGGER_INT_OSCILLATOR = 0x00;
constexpr std::uint8_t UNITS_SI_RADIANS = 0x00;  // m/s², rad/s, radians, °C (as decoded)
constexpr std::uint8_t ACC_4G_1000HZ_NORMAL = 0x1D;
constexpr std::uint8_t GYR_2000DPS_523HZ = 0x00;
constexpr std::uint8_t GYR_NORMAL_POWER = 0x00;

constexpr std::uint8_t OFFSETS_LEN = 22;
constexpr std::uint8_t ALL_DATA_LEN = 45;
constexpr std::uint8_t RAW_DATA_LEN = 18;

}  // namespace tarsio::val

namespace tarsio::wait {

using std::chrono::milliseconds;
using std::chrono::microseconds;

constexpr milliseconds RETRY_PAUSE{5};
constexpr microseconds READ_PAUSE_STEP{500};
constexpr milliseconds CHIP_ID_POLL{10};
constexpr milliseconds RECONNECT_SETTLE{100};
constexpr milliseconds AFTER_RESET{600};
constexpr milliseconds AFTER_BOOT{50};
// Low time of a pulse on nRESET: the chip needs far less; this is a wide
// margin that costs nothing beside the boot that follows.
constexpr milliseconds RESET_PULSE{10};
constexpr milliseconds AFTER_CONFIG_WRITE{10};
constexpr milliseconds AFTER_PAGE1_WRITE{5};
constexpr milliseconds ENTER_CONFIG_MODE{19};
constexpr milliseconds ENTER_OPERATING_MODE{7};
constexpr milliseconds RESTORE_CONFIG_MODE{25};
constexpr milliseconds RESTORE_OPERATING_MODE{30};
constexpr milliseconds CONFIG_SETTLE{25};  // after entering Config, before suspend or offsets
constexpr milliseconds AFTER_BEGIN_MODE{20};
constexpr milliseconds AFTER_WAKE_MODE{20};

constexpr int DETECT_TRIES = 100;
constexpr int BOOT_TRIES = 50;
// Chip-ID polls also end when they have taken three times their nominal
// time, so that slow failing reads (a silent serial line) cannot stretch them.
constexpr milliseconds DETECT_BUDGET = 3 * DETECT_TRIES * CHIP_ID_POLL;
constexpr milliseconds BOOT_BUDGET = 3 * BOOT_TRIES * CHIP_ID_POLL;
// How often the readings compare the chip's mode with the cached one.
constexpr milliseconds MODE_CHECK_INTERVAL{1000};

}  // namespace tarsio::wait

namespace tarsio {

// One register write of a fixed sequence and the wait after it.
struct RegisterWrite {
    const char* name;
    std::uint8_t reg;
    std::uint8_t value;
    std::chrono::milliseconds wait;
};

// AMG mode runs without fusion, so the sensors can run at their highest
// rates: page 1 sensor configuration, written in Config mode.
constexpr RegisterWrite AMG_SENSOR_CONFIG[] = {
    {"PAGE_ID", reg::PAGE_ID, val::PAGE_1, wait::AFTER_PAGE1_WRITE},
    {"ACC_CONFIG", reg::ACC_CONFIG, val::ACC_4G_1000HZ_NORMAL, wait::AFTER_PAGE1_WRITE},
    {"GYR_CONFIG_0", reg::GYR_CONFIG_0, val::GYR_2000DPS_523HZ, wait::AFTER_PAGE1_WRITE},
    {"GYR_CONFIG_1", reg::GYR_CONFIG_1, val::GYR_NORMAL_POWER, wait::AFTER_PAGE1_WRITE},
    {"PAGE_ID", reg::PAGE_ID, val::PAGE_0, wait::AFTER_CONFIG_WRITE},
};

}  // namespace tarsio

// Attempts before a transfer escalates: single-register operations and the
// offsets write then reconnect, multi-byte reads reopen the bus.
namespace tarsio::retries {

constexpr int REGISTER_WRITE = 3;  // every write8: bring-up, modes, clock, axes
constexpr int REGISTER_READ = 3;   // read8 of temperature, mode, calibration status
constexpr int CHIP_ID_READ = 1;    // begin's detection and boot polls
constexpr int OFFSETS_WRITE = 3;   // writeLen of the offsets block
constexpr int BLOCK_READ = 5;      // readLen of vectors, quaternion, bursts, offsets

}  // namespace tarsio::retries
