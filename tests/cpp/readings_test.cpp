// Single readings, bursts and their decoding, in every call style.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "bus/decode.hpp"
#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

// EXPECT_FLOAT_EQ allows four units in the last place, so the expected values can be written as
// short decimals although the decoder multiplies in float.
void expect_vector(const Vector3& v, float x, float y, float z) {
    EXPECT_FLOAT_EQ(v.x, x);
    EXPECT_FLOAT_EQ(v.y, y);
    EXPECT_FLOAT_EQ(v.z, z);
}

// Negative, multi-byte and small counts of every vector output, each within
// what a chip gives (gravity of 9.80 m/s²).
TEST(Readings, VectorsDecodeLittleEndianCountsWithTheirScale) {
    auto sim = test::started_device(OpMode::NDOF);
    // As 16-bit words these are 0xFC18, 0x03E7 and 0x0010. High and low byte differ in each, so
    // swapped bytes or a lost sign would change every component.
    const std::int16_t counts[3] = {-1000, 999, 16};
    // Gravity has counts of its own because the others would make 14.1 m/s² at 0.01 per count;
    // these give 6.00, 7.75 and 0.16, together 9.80.
    const std::int16_t gravity[3] = {-600, 775, 16};
    sim::Sample s;
    std::copy(counts, counts + 3, s.accel);
    std::copy(counts, counts + 3, s.mag);
    std::copy(counts, counts + 3, s.gyro);
    std::copy(counts, counts + 3, s.linear_accel);
    std::copy(gravity, gravity + 3, s.gravity);
    sim->chip->set_sample(s);
    // Radians per second for one count: 16 counts are 1 °/s, so a count is pi / 180 / 16.
    const float angle = 0.0010908308f;
    struct Case {
        const char* name;
        // A pointer to member lets one loop call every getter on the same device.
        std::optional<Vector3> (BNO055::*read)() noexcept;
        float scale;
        const std::int16_t* counts;
    };
    const Case cases[] = {
        {"accel", &BNO055::getAccelerometerNoexcept, 0.01f, counts},
        {"mag", &BNO055::getMagnetometerNoexcept, 0.0625f, counts},
        {"gyro", &BNO055::getGyroscopeNoexcept, angle, counts},
        {"linear", &BNO055::getLinearAccelerationNoexcept, 0.01f, counts},
        {"gravity", &BNO055::getGravityNoexcept, 0.01f, gravity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = (sim->device.*c.read)();
        ASSERT_TRUE(v.has_value());
        expect_vector(*v, c.counts[0] * c.scale, c.counts[1] * c.scale, c.counts[2] * c.scale);
    }
    // The loop takes its expectation from the table's own scale; these literals check two scales
    // independently: -1000 * 0.01 = -10 and -1000 * 0.0625 = -62.5.
    expect_vector(*sim->device.getAccelerometerNoexcept(), -10.0f, 9.99f, 0.16f);
    expect_vector(*sim->device.getMagnetometerNoexcept(), -62.5f, 62.4375f, 1.0f);
}

// The decoder itself over the whole 16-bit span.
TEST(Readings, DecodingCoversTheWhole16BitSpan) {
    // Low byte first: 00 80 is 0x8000 = -32768, FF 7F is 0x7FFF = 32767, and 10 00 is 16. The
    // first two are the ends of the signed range.
    const std::uint8_t bytes[6] = {0x00, 0x80, 0xFF, 0x7F, 0x10, 0x00};
    expect_vector(decode::vector(bytes, 0.01f), -327.68f, 327.67f, 0.16f);
    expect_vector(decode::vector(bytes, 0.0625f), -2048.0f, 2047.9375f, 1.0f);
}

TEST(Readings, EulerAnglesAreReorderedToRollPitchHeading) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample s;
    // The registers hold heading, roll, pitch at 16 counts per degree, while the result has roll
    // in x, pitch in y and heading in z. Three different angles make any mix-up of the order
    // visible.
    s.euler[0] = 5760;   // heading 360°
    s.euler[1] = -1440;  // roll -90°
    s.euler[2] = 2880;   // pitch 180°
    sim->chip->set_sample(s);
    // A heading of 360° comes back as 2 pi, not as 0: this getter scales the register and does not
    // wrap it.
    expect_vector(sim->device.getEulerAngles(), -1.5707964f, 3.1415927f, 6.2831855f);
}

TEST(Readings, QuaternionIsScaledByTwoToTheMinusFourteen) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample s;
    s.quat[0] = 8192;
    s.quat[1] = -8192;
    s.quat[2] = 8191;
    s.quat[3] = -8193;
    sim->chip->set_sample(s);
    const Quaternion q = sim->device.getQuaternion();
    // Exact comparison is right here: 16-bit counts divided by 16384, a power of two, have exact
    // float values. 8191 / 16384 is 0.5 less one count of 1 / 16384 = 0.00006103515625.
    EXPECT_EQ(q.w, 0.5f);
    EXPECT_EQ(q.x, -0.5f);
    EXPECT_EQ(q.y, 0.5f - 0.00006103515625f);
    EXPECT_EQ(q.z, -0.5f - 0.00006103515625f);
}

// A fusion mode never outputs the zero quaternion; a chip back at its reset
// values does. Such a reading is dropped and the chip's mode checked at once.
TEST(Readings, ZeroQuaternionInAFusionModeIsNoReading) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample s;
    // Clearing w is enough, as the other three components of a default sample are zero already.
    s.quat[0] = 0;
    sim->chip->set_sample(s);
    sim->chip->clear_trace();
    EXPECT_FALSE(sim->device.getQuaternionNoexcept().has_value());
    const std::vector<std::string> events = test::all_events(sim->chip->trace());
    // Has to be fatal: with fewer than two events, end() - 2 below would point before the start of
    // the list.
    ASSERT_GE(events.size(), 2u);
    // Only the last two events are compared, so an earlier mode check does no harm: the quaternion
    // read at 20, then at once the mode read at 3D.
    EXPECT_EQ((std::vector<std::string>(events.end() - 2, events.end())), (std::vector<std::string>{"R20", "R3D"}));
    EXPECT_FALSE(sim->device.getAllDataNoexcept().has_value());
    // The raw burst still succeeds because its 18 bytes from 08 end before the quaternion at 20;
    // the full burst above includes it and is dropped.
    EXPECT_TRUE(sim->device.getRawSensorDataNoexcept().has_value());
    sim->device.setMode(OpMode::AMG);  // no fusion: the same registers read zero by right
    EXPECT_TRUE(sim->device.getQuaternionNoexcept().has_value());
}

// A chip in Config mode holds zeros, not data: the reading is what the chip
// holds, and a driver that knows the mode says so once per device.
TEST(Readings, ChipKnownToBeInConfigModeIsReportedOnce) {
    const std::string message =
        "the chip is in Config mode: its outputs hold no data until a mode is set (begin() or set_mode())";
    struct Case {
        const char* name;
        std::function<void(BNO055&)> before;
        int warnings;
    };
    // The warning depends on what the driver knows, not on the chip alone: the first row's driver
    // has never learned the mode, so it stays silent.
    const Case cases[] = {
        {"mode never set nor read", [](BNO055&) {}, 0},
        {"mode read before begin", [](BNO055& d) { EXPECT_EQ(d.getMode(), OpMode::Config); }, 1},
        {"set to Config after begin",
         [](BNO055& d) {
             // A fatal assertion in a lambda leaves only the lambda; the loop below would still go
             // on with this case.
             ASSERT_TRUE(d.begin(OpMode::NDOF));
             d.setMode(OpMode::Config);
         },
         1},
        {"begun in NDOF", [](BNO055& d) { ASSERT_TRUE(d.begin(OpMode::NDOF)); }, 0},
        {"brackets of a begun chip", [](BNO055& d) {
             // Setting the remap and the offsets passes through Config mode for a moment and comes
             // back. Such a bracket must not leave the driver believing that the chip stays in
             // Config.
             ASSERT_TRUE(d.begin(OpMode::NDOF));
             d.setAxisRemap(AxisMapConfig::P1);
             d.setSensorOffsets(OffsetsBlock{});
         }, 0},
    };
    for (const Case& c : cases) {
        // A new device for each case, since the warning is given once per device and a shared one
        // would carry it over.
        test::SimDevice sim;
        c.before(sim.device);
        // Six reads in all, single and burst, so a count of 1 shows that neither a repeat nor the
        // other kind of read warns again.
        for (int i = 0; i < 3; ++i) {
            const std::optional<Quaternion> q = sim.device.getQuaternionNoexcept();
            ASSERT_TRUE(q.has_value()) << c.name;
            static_cast<void>(sim.device.getAllDataNoexcept());
        }
        EXPECT_EQ(sim.log.count(message), c.warnings) << c.name;
    }
    test::SimDevice sim;
    static_cast<void>(sim.device.getMode());
    // The throwing form returns the zeros too: in Config mode a zero quaternion counts as a
    // reading, unlike in a fusion mode.
    const Quaternion zero = sim.device.getQuaternion();
    EXPECT_EQ((std::array<float, 4>{zero.w, zero.x, zero.y, zero.z}), (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(Readings, TemperatureIsASignedByte) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample s;
    // The byte is 0xF6; read as unsigned it would give 246.
    s.temp = -10;
    sim->chip->set_sample(s);
    EXPECT_EQ(sim->device.getTemperature(), -10);
    EXPECT_EQ(test::all_events(sim->chip->trace()).back(), "R34");
}

// Every output on a bus that cannot open: empty, the exact message, the default.
TEST(Readings, FailedTransfersGiveEmptyExceptionOrDefault) {
    auto sim = test::started_device(OpMode::NDOF);
    // Unplugged only after the start, so the failures below come from the readings and not from
    // begin().
    test::unplug(*sim->chip);
    BNO055& d = sim->device;
    struct Case {
        const char* message;
        std::function<bool()> empty;
        std::function<void()> throwing;
        std::function<bool()> is_default;
    };
    const auto zero = [](const Vector3& v) { return v.x == 0 && v.y == 0 && v.z == 0; };
    // Each row pairs a getter's three forms. The last differs: its third check is that the full
    // burst comes back empty as well.
    const Case cases[] = {
        {"Failed to read accelerometer data", [&] { return !d.getAccelerometerNoexcept(); },
         [&] { d.getAccelerometer(); }, [&] { return zero(d.getAccelerometerOrDefault()); }},
        {"Failed to read magnetometer data", [&] { return !d.getMagnetometerNoexcept(); },
         [&] { d.getMagnetometer(); }, [&] { return zero(d.getMagnetometerOrDefault()); }},
        {"Failed to read gyroscope data", [&] { return !d.getGyroscopeNoexcept(); }, [&] { d.getGyroscope(); },
         [&] { return zero(d.getGyroscopeOrDefault()); }},
        {"Failed to read euler angles", [&] { return !d.getEulerAnglesNoexcept(); }, [&] { d.getEulerAngles(); },
         [&] { return zero(d.getEulerAnglesOrDefault()); }},
        {"Failed to read linear acceleration data", [&] { return !d.getLinearAccelerationNoexcept(); },
         [&] { d.getLinearAcceleration(); }, [&] { return zero(d.getLinearAccelerationOrDefault()); }},
        {"Failed to read gravity data", [&] { return !d.getGravityNoexcept(); }, [&] { d.getGravity(); },
         [&] { return zero(d.getGravityOrDefault()); }},
        {"Failed to read quaternion data", [&] { return !d.getQuaternionNoexcept(); }, [&] { d.getQuaternion(); },
         [&] {
             // The quaternion's default is the identity, w = 1, not four zeros as a vector's
             // default would suggest: zeros are no rotation.
             const Quaternion q = d.getQuaternionOrDefault();
             return q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0;
         }},
        {"Failed to get temperature", [&] { return !d.getTemperatureNoexcept(); }, [&] { d.getTemperature(); },
         [&] { return d.getTemperatureOrDefault() == 0; }},
        {"Failed to burst-read raw sensor data", [&] { return !d.getRawSensorDataNoexcept(); },
         [&] { d.getRawSensorData(); }, [&] { return !d.getAllDataNoexcept(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(c.empty());
        // Caught by hand because the message has to be compared as well as the type. ADD_FAILURE
        // is not fatal, so the default form is still checked.
        try {
            c.throwing();
            ADD_FAILURE() << "no exception";
        } catch (const IMUError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(c.is_default());
    }
}

TEST(Readings, FailedVectorReadCostsFiveAttemptsAndAReopenNeverAReconnect) {
    auto sim = test::started_device(OpMode::NDOF);
    test::unplug(*sim->chip);
    EXPECT_FALSE(sim->device.getGravityNoexcept().has_value());
    // Five attempts and the reopen count one failure each, 5 + 1 = 6.
    EXPECT_EQ(sim->device.getDiagnostics().read_failures, 6u);
    EXPECT_EQ(sim->device.getDiagnostics().reconnect_attempts, 0u);
}

TEST(Bursts, FullBurstFollowsTheRegisterMapNotTheRecordOrder) {
    auto sim = test::started_device(OpMode::NDOF);
    sim::Sample s;
    for (int i = 0; i < 3; ++i) {
        // Counts are chosen so that each sensor decodes to 1, 2, 3 in its own unit, with gyroscope
        // and linear acceleration negative. A block taken from the wrong offset then shows by sign
        // or scale.
        s.accel[i] = static_cast<std::int16_t>(100 * (i + 1));
        s.mag[i] = static_cast<std::int16_t>(16 * (i + 1));
        s.gyro[i] = static_cast<std::int16_t>(-16 * (i + 1));
        s.linear_accel[i] = static_cast<std::int16_t>(-100 * (i + 1));
    }
    s.gravity[0] = 300;  // 9.95 m/s² in all
    s.gravity[1] = 400;
    s.gravity[2] = 860;
    s.euler[0] = 2880;  // heading 180°
    s.euler[1] = 0;
    s.euler[2] = 0;
    // 11585 / 16384 is 0.7071, so w and z together make a unit quaternion; an all-zero one would
    // be dropped and the burst come back empty.
    s.quat[0] = 11585;  // 0.7071
    s.quat[1] = 0;
    s.quat[2] = 0;
    s.quat[3] = -11585;
    s.temp = -25;
    sim->chip->set_sample(s);

    const auto all = sim->device.getAllDataNoexcept();
    ASSERT_TRUE(all.has_value());
    expect_vector(all->accel, 1.0f, 2.0f, 3.0f);
    expect_vector(all->mag, 1.0f, 2.0f, 3.0f);
    const float a = 0.0010908308f;
    expect_vector(all->gyro, -16 * a, -32 * a, -48 * a);
    expect_vector(all->euler, 0.0f, 0.0f, 3.1415927f);
    EXPECT_EQ(all->quat.w, 11585.0f / 16384.0f);
    EXPECT_EQ(all->quat.z, -11585.0f / 16384.0f);
    expect_vector(all->linear_accel, -1.0f, -2.0f, -3.0f);
    expect_vector(all->gravity, 3.0f, 4.0f, 8.6f);
    EXPECT_EQ(all->temp, -25);
    // One transfer of 45 bytes from ACC_DATA.
    const auto trace = sim->chip->trace();
    // Fatal because trace[0] is read next. A single entry also shows that the record was not
    // pieced together from several reads.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].reg, 0x08);
    // 45 bytes from 08 reach up to and including 34, the temperature register.
    EXPECT_EQ(trace[0].bytes.size(), 45u);

    const BNO055::RawSensorData raw = sim->device.getRawSensorData();
    // Three sensors with three axes of two bytes: 3 * 3 * 2 = 18.
    EXPECT_EQ(sim->chip->trace().back().bytes.size(), 18u);
    expect_vector(raw.accel, all->accel.x, all->accel.y, all->accel.z);
    expect_vector(raw.mag, all->mag.x, all->mag.y, all->mag.z);
    expect_vector(raw.gyro, all->gyro.x, all->gyro.y, all->gyro.z);
}

TEST(EulerDegrees, ConvertsWithClampAndWrap) {
    struct Case {
        Quaternion q;
        float roll, pitch, heading;
    };
    // 0.7071068 is the cosine and sine of 45°, half the angle, so those rows are quarter turns: w
    // and x alike give a roll of 90°.
    const Case cases[] = {
        {{1, 0, 0, 0}, 0, 0, 0},
        {{0.7071068f, 0, 0, -0.7071068f}, 0, 0, 270},  // -90° wrapped
        {{0.7071068f, 0, 0, 0.7071068f}, 0, 0, 90},
        {{1, 0, 1, 0}, 180, 90, 180},                  // s = 2: clamped, not normalised
        {{1, 0, -1, 0}, 180, -90, 180},
        {{0.7071068f, 0.7071068f, 0, 0}, 90, 0, 0},
        {{0, 0, 0, 1}, 0, 0, 180},
    };
    for (const Case& c : cases) {
        const Vector3 e = toEulerDegrees(c.q);
        EXPECT_NEAR(e.x, c.roll, 1e-3) << c.q.w << " " << c.q.x << " " << c.q.y << " " << c.q.z;
        EXPECT_NEAR(e.y, c.pitch, 1e-3);
        EXPECT_NEAR(e.z, c.heading, 1e-3);
    }
    // The table allows 1e-3; a clamped pitch must be 90 to the last bit, with no rounding from a
    // conversion out of radians.
    EXPECT_EQ(toEulerDegrees({1, 0, 1, 0}).y, 90.0f);  // exactly the clamp constant
    // A heading a hair below zero would round to 360 when wrapped.
    const float tiny = toEulerDegrees({1, 0, 0, -1e-9f}).z;
    EXPECT_GE(tiny, 0.0f);
    EXPECT_LT(tiny, 360.0f);
    // Comparisons with NaN are false, so a clamp or wrap built on them could turn it into an
    // ordinary angle; all three results must stay NaN.
    const Vector3 nan = toEulerDegrees({NAN, 0, 0, 0});
    EXPECT_TRUE(std::isnan(nan.x));
    EXPECT_TRUE(std::isnan(nan.y));
    EXPECT_TRUE(std::isnan(nan.z));
}

}  // namespace
}  // namespace tarsio
