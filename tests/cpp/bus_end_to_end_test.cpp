// One scenario over every bus the driver speaks: the caller transport, the
// serial line (a pseudo-terminal peer) and i2c-dev (the emulated node).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "i2c_emulation.hpp"
#include "log_recorder.hpp"
#include "serial_peer.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

enum class Bus { Transport, Serial, I2c };

// The emulation and the device are both given this path, so opening it reaches the simulated chip.
const char* const I2C_NODE = "/dev/i2c-tarsio-test";

// A chip, the bus front for it, and a device on that bus.
struct Rig {
    explicit Rig(Bus bus) : chip(std::make_shared<sim::Chip>(test::quick_timing())) {
        switch (bus) {
            case Bus::Transport: device = std::make_unique<BNO055>(std::make_unique<sim::ChipTransport>(chip)); break;
            case Bus::Serial: {
                // The peer has to exist before the configuration is filled in, because the port
                // path comes from it.
                peer = std::make_unique<test::SerialPeer>(chip);
                BNO055::UARTConfig config;
                config.port = peer->path();
                device = std::make_unique<BNO055>(config);
                break;
            }
            case Bus::I2c:
                // Attached before the device is built, with the same node and address 0x28 that
                // the device is given.
                test::i2c_emulation::attach(I2C_NODE, 0x28, chip);
                device = std::make_unique<BNO055>(0x28, I2C_NODE);
                break;
        }
        device->setLogger(log.logger());
    }
    // The device goes first, while the serial peer or the emulated node it talks to is still
    // there. The detach runs for every bus, including the two that never attached.
    ~Rig() {
        device.reset();
        test::i2c_emulation::detach();
    }

    std::shared_ptr<sim::Chip> chip;
    std::unique_ptr<test::SerialPeer> peer;
    // Declared before the device, so the recorder outlives the device that logs into it.
    test::LogRecorder log;
    std::unique_ptr<BNO055> device;
};

struct EndToEnd : testing::TestWithParam<Bus> {};

TEST_P(EndToEnd, BringUpReadingsOffsetsAndRecovery) {
    Rig rig(GetParam());
    sim::Sample s;
    s.accel[0] = 0x0A0D;  // bytes a serial line could mangle: CR, LF, XON, XOFF, DEL, 0xFF
    s.accel[1] = 0x1311;
    // As a signed 16-bit value 0xFF7F is -129, so the z reading checked below is -1.29.
    s.accel[2] = static_cast<std::int16_t>(0xFF7F);
    s.mag[0] = -1600;
    s.gyro[2] = 160;
    // Sixteen counts make a degree, so 1440 is 90 degrees, about 1.571 rad. The first raw angle is
    // the heading, which the driver returns in z.
    s.euler[0] = 1440;
    // Scaled by 1/16384, 8192 gives w = 0.5 and 14189 gives z of about 0.866, the cosine and sine
    // of half the turn.
    s.quat[0] = 8192;  // a turn of 120° about z
    s.quat[3] = 14189;
    s.linear_accel[1] = -50;
    s.gravity[2] = 981;
    s.temp = -7;
    s.calib_stat = 0xFF;
    rig.chip->set_sample(s);
    BNO055& d = *rig.device;

    ASSERT_TRUE(d.begin(OpMode::NDOF));
    EXPECT_EQ(d.getMode(), OpMode::NDOF);
    EXPECT_FLOAT_EQ(d.getAccelerometer().x, 0x0A0D * 0.01f);
    EXPECT_FLOAT_EQ(d.getAccelerometer().y, 0x1311 * 0.01f);
    EXPECT_FLOAT_EQ(d.getAccelerometer().z, static_cast<std::int16_t>(0xFF7F) * 0.01f);
    EXPECT_FLOAT_EQ(d.getMagnetometer().x, -100.0f);
    EXPECT_FLOAT_EQ(d.getGyroscope().z, 160 * 0.0010908308f);
    EXPECT_FLOAT_EQ(d.getEulerAngles().z, 1440 * 0.0010908308f);
    // Exact comparison works here because 8192/16384 is representable in binary without rounding.
    EXPECT_EQ(d.getQuaternion().w, 0.5f);
    EXPECT_FLOAT_EQ(d.getLinearAcceleration().y, -0.5f);
    EXPECT_FLOAT_EQ(d.getGravity().z, 9.81f);
    EXPECT_EQ(d.getTemperature(), -7);
    EXPECT_TRUE(d.getCalibrationStatus().isFullyCalibrated());
    const auto all = d.getAllDataNoexcept();
    ASSERT_TRUE(all.has_value());
    EXPECT_FLOAT_EQ(all->accel.x, 0x0A0D * 0.01f);
    EXPECT_EQ(all->temp, -7);
    EXPECT_FLOAT_EQ(d.getRawSensorData().mag.x, -100.0f);

    Offsets offsets;
    offsets.accel_offset_x = -2;
    // Again LF and CR as data bytes, this time on the write path as well as in the read back.
    offsets.gyro_offset_z = 0x0D0A;
    offsets.mag_radius = 480;
    d.setSensorOffsets(offsets);
    Offsets back;
    ASSERT_TRUE(d.getSensorOffsets(back));
    EXPECT_EQ(back.accel_offset_x, -2);
    EXPECT_EQ(back.gyro_offset_z, 0x0D0A);
    EXPECT_EQ(back.mag_radius, 480);
    d.setAxisRemap(AxisMapConfig::P3);
    d.setAxisSign(AxisMapSign::P3);
    // The offset and axis calls must leave the chip in NDOF (0x0C), the mode requested at begin.
    EXPECT_EQ(rig.chip->peek(0, 0x3D), 0x0C);

    // The chip re-powers and stays silent for longer than the three attempts
    // of a single-register read take on any bus; its next reset is quick.
    rig.chip->set_boot_time(std::chrono::milliseconds(1000));
    // Power is cycled between the two boot time settings, so the long boot applies to this start
    // and the short one to the reset during recovery.
    rig.chip->power_cycle();
    rig.chip->set_boot_time(test::quick_timing().boot);
    // The caller still gets the value: the read recovers through one reconnect instead of
    // returning empty.
    EXPECT_EQ(d.getTemperatureNoexcept(), std::optional<std::int8_t>(-7));
    EXPECT_EQ(d.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(rig.chip->peek(0, 0x3D), 0x0C);
    // The power cycle cleared the chip's registers, so these values show that the reconnect wrote
    // the axis settings and offsets again. 0xFE is the low byte of -2, and 480 & 0xFF is 0xE0.
    EXPECT_EQ(rig.chip->peek(0, 0x41), 0x21);
    EXPECT_EQ(rig.chip->peek(0, 0x42), 0x02);
    EXPECT_EQ(rig.chip->peek(0, 0x55), 0xFE);
    EXPECT_EQ(rig.chip->peek(0, 0x69), 480 & 0xFF);
    EXPECT_TRUE(d.getEulerAnglesNoexcept().has_value());
}

INSTANTIATE_TEST_SUITE_P(AllBuses, EndToEnd, testing::Values(Bus::Transport, Bus::Serial, Bus::I2c),
                         [](const testing::TestParamInfo<Bus>& info) {
                             switch (info.param) {
                                 case Bus::Transport: return "Transport";
                                 case Bus::Serial: return "Serial";
                                 case Bus::I2c: return "I2c";
                             }
                             return "Unknown";
                         });

}  // namespace
}  // namespace tarsio
