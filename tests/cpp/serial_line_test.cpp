// The serial line: line set-up, request and reply frames, and what counts as
// a failed attempt, against a pseudo-terminal peer.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "device/impl.hpp"
#include "locked_bus.hpp"
#include "log_recorder.hpp"
#include "serial_peer.hpp"
#include "sim_fixture.hpp"

namespace tarsio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Fault = test::SerialPeer::Fault;
using std::chrono::milliseconds;

// Puts a simulated chip behind a pseudo-terminal and points the driver's UART port at it, so tests
// see the real termios settings and the real bytes. The chip is declared before the peer that
// serves it, and impl last, so that impl is destroyed while the peer and the log still exist.
struct SerialLine : testing::Test {
    SerialLine() {
        impl.use_uart = true;
        impl.uart_port = peer.path();
        impl.setLogger(log.logger());
    }
    // Settings belong to the terminal and not to a descriptor, so the peer's descriptor shows what
    // the driver set through its own.
    termios line() const {
        termios tty{};
        EXPECT_EQ(::tcgetattr(peer.terminal_fd(), &tty), 0);
        return tty;
    }
    // Writes the mode register on the chip directly, not over the line, so peer.requests() does
    // not record it. The pause gives the chip time to finish the mode switch before the test goes
    // on.
    void with_chip_in(std::uint8_t mode) {
        ASSERT_EQ(chip->write(0x3D, &mode, 1), sim::Outcome::Ok);
        std::this_thread::sleep_for(milliseconds(25));
    }

    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>(test::quick_timing());
    test::SerialPeer peer{chip};
    test::LogRecorder log;
    BNO055::Impl impl;
};

TEST_F(SerialLine, LineIsConfiguredRaw8N1WithoutFlowControl) {
    ASSERT_TRUE(test::open_bus(impl));
    const termios tty = line();
    EXPECT_EQ(cfgetospeed(&tty), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tty), static_cast<speed_t>(B115200));
    EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tty.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tty.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Each of these input flags would change, drop or act on certain byte values. Register data
    // can hold any byte, so all of them must be off.
    const tcflag_t translations = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
    EXPECT_EQ(tty.c_iflag & translations, 0u);
    EXPECT_EQ(tty.c_oflag, 0u);
    EXPECT_EQ(tty.c_lflag, 0u);
    EXPECT_EQ(tty.c_cc[VMIN], 0);
    // With VMIN 0, a read returns what has arrived, or nothing after VTIME tenths of a second:
    // here 0.1 s.
    EXPECT_EQ(tty.c_cc[VTIME], 1);
}

TEST_F(SerialLine, OnlyNineThousandSixHundredSelectsTheSlowSpeed) {
    // A baud rate other than 9600, even 0, falls back to 115200.
    const std::pair<int, speed_t> cases[] = {{9600, B9600}, {115200, B115200}, {0, B115200}, {4800, B115200}};
    for (const auto& [baud, speed] : cases) {
        impl.uart_baud = baud;
        // The settings are applied when the port is opened, so each case has to reopen it.
        ASSERT_TRUE(test::reopen_bus(impl));
        const termios tty = line();
        EXPECT_EQ(cfgetospeed(&tty), speed) << baud;
    }
}

TEST_F(SerialLine, TimeoutSetsVtimeAndThePollWait) {
    // VTIME counts whole tenths of a second and the fraction is cut off: 0.25 s gives 2, and 0.05
    // s gives 0. At 0 the terminal itself no longer waits, which leaves the waiting to poll.
    const std::pair<double, int> cases[] = {{0.1, 1}, {0.05, 0}, {0.25, 2}};
    for (const auto& [timeout, vtime] : cases) {
        impl.uart_timeout = timeout;
        ASSERT_TRUE(test::reopen_bus(impl));
        EXPECT_EQ(line().c_cc[VTIME], vtime) << timeout;
    }
    // A silent chip costs at least one per-chunk wait.
    impl.uart_timeout = 0.05;
    peer.inject(Fault::Silence);
    std::uint8_t value = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(impl.read8_raw(0x00, value));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
}

TEST_F(SerialLine, UnusableTimeoutsFallBackToTheDefaultWait) {
    // None of these can serve as a wait: zero and negative leave no time for a reply, and NaN,
    // infinity and 1e300 do not fit an integer number of milliseconds.
    const double unusable[] = {0.0, -1.0, NAN, INFINITY, 1e300};
    for (double timeout : unusable) {
        impl.uart_timeout = timeout;
        ASSERT_TRUE(test::reopen_bus(impl));
        peer.inject(Fault::Silence);
        std::uint8_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(impl.read8_raw(0x00, value)) << timeout;  // returns: never blocks for good
        // At least 100 ms shows that the default wait was used, and not a wait of zero.
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100)) << timeout;
        // The injected silence covers one request, so this read gets its answer and shows that the
        // line still works.
        EXPECT_TRUE(impl.read8_raw(0x00, value)) << timeout;
        EXPECT_EQ(value, 0xA0);
    }
}

// A pseudo-terminal does not support TIOCGSERIAL, so the request fails on every open. That costs a
// warning but not the connection: the open still succeeds.
TEST_F(SerialLine, LowLatencyRequestWarnsOncePerOpenOnATerminal) {
    impl.uart_low_latency = true;
    ASSERT_TRUE(test::open_bus(impl));
    EXPECT_EQ(log.count("Failed to enable UART Low Latency mode (TIOCGSERIAL failed)."), 1);
    ASSERT_TRUE(test::reopen_bus(impl));
    EXPECT_EQ(log.count("Failed to enable UART Low Latency mode (TIOCGSERIAL failed)."), 2);
    EXPECT_EQ(log.lines()[0].first, LogLevel::Warning);
}

TEST_F(SerialLine, MissingPortIsLoggedWithItsPath) {
    impl.uart_port = "/nonexistent/ttyUSB7";
    EXPECT_FALSE(test::open_bus(impl));
    // The descriptor stays -1, so nothing later can take the port for an open one.
    EXPECT_EQ(impl.fd, -1);
    EXPECT_EQ(log.count("Failed to open UART port: /nonexistent/ttyUSB7: No such file or directory"), 1);
}

TEST_F(SerialLine, RequestFramesAreTheChipProtocol) {
    ASSERT_TRUE(test::open_bus(impl));
    sim::Sample s;
    s.calib_stat = 0x07;
    chip->set_sample(s);
    std::uint8_t value = 0;
    EXPECT_TRUE(impl.read8_raw(0x35, value));
    EXPECT_EQ(value, 0x07);
    std::uint8_t burst[45];
    EXPECT_TRUE(impl.readLen_raw(0x08, burst, 45));
    EXPECT_TRUE(impl.write8_raw(0x3D, 0x0C));
    // The write before this starts a mode switch, which must be over before the chip is put in
    // another mode.
    std::this_thread::sleep_for(milliseconds(10));
    // The block at 0x55 can be written only in config mode, which is mode 0.
    with_chip_in(0x00);
    std::uint8_t block[22] = {0x0D, 0x0A};
    EXPECT_TRUE(impl.writeLen_raw(0x55, block, 22));
    std::uint8_t too_long[32] = {};
    // Refused before anything is sent, which is why only four requests are expected below.
    EXPECT_FALSE(impl.writeLen_raw(0x55, too_long, 32));

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    // A read request is the start byte 0xAA, 0x01 for read, the register and the length. A write
    // has 0x00 in second place and its data after the length.
    EXPECT_EQ(requests[0], (Bytes{0xAA, 0x01, 0x35, 0x01}));
    // 0x2D is 45, the length of the burst.
    EXPECT_EQ(requests[1], (Bytes{0xAA, 0x01, 0x08, 0x2D}));
    EXPECT_EQ(requests[2], (Bytes{0xAA, 0x00, 0x3D, 0x01, 0x0C}));
    // Four header bytes and 22 data bytes; the length byte 0x16 is 22.
    ASSERT_EQ(requests[3].size(), 26u);
    EXPECT_EQ((Bytes(requests[3].begin(), requests[3].begin() + 6)), (Bytes{0xAA, 0x00, 0x55, 0x16, 0x0D, 0x0A}));
}

// Injects one bad reply at a time. The raw calls make a single attempt, so no retry can hide the
// failure.
TEST_F(SerialLine, EveryDeviationFromTheAcceptedReplyFailsTheAttempt) {
    ASSERT_TRUE(test::open_bus(impl));
    struct Case {
        const char* name;
        Fault fault;
        std::uint8_t status;
        bool write;
    };
    // The status byte is used only by the Status rows. Status 0x01 confirms a write, so it fails
    // as the answer to a read, which should bring data.
    const Case cases[] = {
        {"write fail status", Fault::Status, 0x03, true}, {"overrun on a write", Fault::Status, 0x07, true},
        {"overrun on a read", Fault::Status, 0x07, false}, {"status 01 to a read", Fault::Status, 0x01, false},
        {"silence", Fault::Silence, 0, false},             {"short reply", Fault::Short, 0, false},
        {"garbage", Fault::Garbage, 0, false},             {"wrong length", Fault::WrongLength, 0, false},
        {"silent write", Fault::Silence, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.inject(c.fault, 1, milliseconds(0), c.status);
        std::uint8_t burst[6];
        const bool failed = c.write ? !impl.write8_raw(0x3E, 0x00) : !impl.readLen_raw(0x08, burst, 6);
        EXPECT_TRUE(failed);
        // The next attempt is clean: nothing of the bad reply is left on the line.
        std::uint8_t id = 0;
        EXPECT_TRUE(impl.read8_raw(0x00, id));
        EXPECT_EQ(id, 0xA0);
    }
}

TEST_F(SerialLine, WriteToALockedRegisterIsRefusedAsWriteDisabled) {
    ASSERT_TRUE(test::open_bus(impl));
    with_chip_in(0x0C);
    EXPECT_FALSE(impl.write8_raw(0x41, 0x21));
    // The register still holds its reset value 0x24, so the refusal came from the chip and was not
    // just a lost reply to a write that took effect.
    EXPECT_EQ(chip->peek(0, 0x41), 0x24);
}

TEST_F(SerialLine, OverrunBurstIsRiddenOutByTheRetries) {
    ASSERT_TRUE(test::open_bus(impl));
    with_chip_in(0x0C);
    // One fewer than the five tries that readLen has, so the fifth succeeds without a reopen: four
    // failures and five requests.
    peer.inject(Fault::Status, 4, milliseconds(0), 0x07);
    std::uint8_t burst[45];
    EXPECT_TRUE(impl.readLen(0x08, burst, 45, 5));
    EXPECT_EQ(impl.read_failures, 4u);
    EXPECT_EQ(peer.requests().size(), 5u);
}

// A reply that comes after its timeout must never be taken as the answer to
// a later request for another register of the same length.
TEST_F(SerialLine, LateReplyIsNeverTakenForAnotherRegister) {
    ASSERT_TRUE(test::open_bus(impl));
    with_chip_in(0x07);  // AMG: accelerometer and magnetometer both measure
    sim::Sample s;
    // The two values differ, and both reads ask for six bytes. Neither the length nor the frame
    // can tell the replies apart, so only the value shows which register answered.
    s.accel[0] = 111;
    s.mag[0] = 222;
    chip->set_sample(s);

    // The first reply comes long after its attempt timed out and after the
    // line was drained, so a retry takes it for its own answer. The retry's
    // own reply follows a little later, after the read has returned.
    peer.inject(Fault::Late, 1, milliseconds(250));
    peer.inject(Fault::Late, 1, milliseconds(30));
    std::uint8_t accel[6] = {};
    ASSERT_TRUE(impl.readLen(0x08, accel, 6, 5));
    // The chip sends the low byte first, so 111 arrives as 0x6F, 0x00.
    EXPECT_EQ(accel[0] | (accel[1] << 8), 111);
    // Shows that the first attempt really timed out; otherwise the test would prove nothing about
    // late replies.
    EXPECT_GE(impl.read_failures, 1u);

    std::uint8_t mag[6] = {};
    // Sent while the retry's own reply may still be on its way. Taking that reply would give 111
    // here.
    ASSERT_TRUE(impl.readLen(0x0E, mag, 6, 5));
    EXPECT_EQ(mag[0] | (mag[1] << 8), 222);
}

// Replies that come 1.2 to 1.8 timeouts late on the attempts of one read:
// every read after them still returns its own register's bytes.
TEST_F(SerialLine, RepliesUpToATimeoutLateNeverAnswerALaterRequest) {
    ASSERT_TRUE(test::open_bus(impl));
    with_chip_in(0x07);  // AMG: accelerometer and magnetometer both measure
    sim::Sample s;
    s.accel[0] = 111;
    s.mag[0] = 222;
    s.temp = 33;
    chip->set_sample(s);
    const auto value_of = [](const std::uint8_t* b) { return b[0] | (b[1] << 8); };
    // The default timeout is 100 ms, so 120 and 180 ms are 1.2 and 1.8 timeouts. One or three late
    // replies stay below the five tries of the first read.
    for (const auto& [late_ms, late_attempts] : {std::pair<int, int>{120, 1}, {180, 1}, {120, 3}, {180, 3}}) {
        SCOPED_TRACE(std::to_string(late_attempts) + " replies " + std::to_string(late_ms) + " ms late");
        peer.inject(Fault::Late, late_attempts, milliseconds(late_ms));
        std::uint8_t accel[6] = {}, mag[6] = {}, mode = 0, temp = 0;
        ASSERT_TRUE(impl.readLen(0x08, accel, 6, 5));
        EXPECT_EQ(value_of(accel), 111);
        ASSERT_TRUE(impl.readLen(0x0E, mag, 6, 5));
        EXPECT_EQ(value_of(mag), 222);
        // The two one-byte reads repeat the check for another reply length: 0x07 and 33 differ, so
        // a swapped answer would show.
        ASSERT_TRUE(impl.read8(0x3D, mode, 3));
        EXPECT_EQ(mode, 0x07);
        ASSERT_TRUE(impl.read8(0x34, temp, 3));
        EXPECT_EQ(temp, 33);
    }
}

}  // namespace
}  // namespace tarsio
