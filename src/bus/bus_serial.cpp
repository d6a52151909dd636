// The chip's UART register protocol on a POSIX serial line.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bus/bus.hpp"

namespace tarsio {
namespace {

using StrayReply = BNO055::Impl::StrayReply;

constexpr std::uint8_t START = 0xAA;
constexpr std::uint8_t CMD_WRITE = 0x00;
constexpr std::uint8_t CMD_READ = 0x01;
constexpr std::uint8_t READ_REPLY = 0xBB;
constexpr std::uint8_t STATUS_REPLY = 0xEE;
constexpr std::uint8_t STATUS_WRITE_SUCCESS = 0x01;

constexpr double DEFAULT_REPLY_TIMEOUT_S = 0.1;
constexpr double MAX_REPLY_TIMEOUT_S = 3600.0;

static_assert(TIOCGSERIAL == 0x541E && TIOCSSERIAL == 0x541F, "serial-driver settings requests");
static_assert(ASYNC_LOW_LATENCY == 0x2000, "low-latency flag of the serial driver");

// Seconds to wait for each chunk of a reply. A value that is not a positive
// finite number of sane size would make poll block for good (with the bus
// lock held) or overflow the conversions, so it falls back to the default.
double reply_timeout(const BNO055::Impl& impl) {
    const double timeout = impl.uart_timeout;
    if (!(timeout > 0.0) || !(timeout <= MAX_REPLY_TIMEOUT_S)) return DEFAULT_REPLY_TIMEOUT_S;
    return timeout;
}

int reply_wait_ms(const BNO055::Impl& impl) { return static_cast<int>(reply_timeout(impl) * 1000); }

bool fail_open(BNO055::Impl& impl) {
    close_descriptor(impl);
    impl.fd = -1;
    return false;
}

void configure_line(const BNO055::Impl& impl, termios& tty) {
    const speed_t speed = impl.uart_baud == 9600 ? B9600 : B115200;
    cfsetospeed(&tty, speed);
    cfsetispeed(&tty, speed);
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | PARODD | CSTOPB);
    tty.c_cflag |= CLOCAL | CREAD | CS8;
    // Binary data: no byte may be translated or swallowed on its way in
    // (a default line turns every 0x0D into 0x0A, for one).
    tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY);
    tty.c_oflag = 0;
    tty.c_lflag = 0;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = static_cast<cc_t>(static_cast<unsigned>(reply_timeout(impl) * 10) & 0xFF);
}

// Asks the serial driver to deliver bytes without its usual batching delay.
void request_low_latency(const BNO055::Impl& impl) {
    serial_struct settings{};
    if (::ioctl(impl.fd, TIOCGSERIAL, &settings) < 0) {
        impl.log(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
        return;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    // A driver that refuses the write still serves the line at normal latency.
    static_cast<void>(::ioctl(impl.fd, TIOCSSERIAL, &settings));
    impl.log(LogLevel::Info, "UART Low Latency mode enabled via TIOCSSERIAL.");
}

bool open(BNO055::Impl& impl) {
    impl.fd = ::open(impl.uart_port.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (impl.fd < 0) {
        impl.fail(ErrorCode::BusOpen, "Failed to open UART port: " + impl.uart_port, errno);
        return false;
    }
    termios tty{};
    if (::tcgetattr(impl.fd, &tty) != 0) return fail_open(impl);
    configure_line(impl, tty);
    if (::tcsetattr(impl.fd, TCSANOW, &tty) != 0) return fail_open(impl);
    if (impl.uart_low_latency) request_low_latency(impl);
    return true;
}

// Replies carry no register number, so a reply that arrived after its
// timeout would pass for the answer to the next request: drop whatever
// input is queued before every request.
bool discard_stale_input(const BNO055::Impl& impl) { return ::tcflush(impl.fd, TCIFLUSH) == 0; }

// Reads and drops input until the line has been quiet for a whole reply
// timeout, so that a stray reply up to that late never reaches the next
// request. A failed attempt's reply that did not come is still unseen, and
// the line must be drained again after the next attempt; false if the line
// will not fall quiet.
bool settle_line(BNO055::Impl& impl) {
    constexpr int MAX_CHUNKS = 64;
    std::uint8_t junk[64];
    bool drained = false;
    for (int chunk = 0; chunk < MAX_CHUNKS; ++chunk) {
        pollfd readable{impl.fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, reply_wait_ms(impl));
        if (ready == 0) {
            const bool failed_attempt = impl.uart_stray_reply == StrayReply::OfFailedAttempt;
            impl.uart_stray_reply = failed_attempt && !drained ? StrayReply::Unseen : StrayReply::None;
            return true;
        }
        if (ready < 0 || ::read(impl.fd, junk, sizeof junk) <= 0) return false;
        drained = true;
    }
    return false;
}

bool send_request(BNO055::Impl& impl, const std::uint8_t* frame, std::size_t size) {
    if (impl.uart_stray_reply != StrayReply::None && !settle_line(impl)) return false;
    if (!discard_stale_input(impl)) return false;
    return ::write(impl.fd, frame, size) == static_cast<ssize_t>(size);
}

// Every attempt that fails, for whatever reason, may leave its reply on the way.
bool settled_after(BNO055::Impl& impl, bool ok) {
    if (!ok) impl.uart_stray_reply = StrayReply::OfFailedAttempt;
    return ok;
}

bool await_write_ack(BNO055::Impl& impl) {
    std::uint8_t reply[2];
    return impl.uart_read_exact(reply, 2) && reply[0] == STATUS_REPLY && reply[1] == STATUS_WRITE_SUCCESS;
}

bool read_reply(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    const std::uint8_t request[4] = {START, CMD_READ, reg, len};
    if (!send_request(impl, request, sizeof request)) return false;
    std::uint8_t header[2];
    if (!impl.uart_read_exact(header, 2)) return false;
    // An error status is a whole reply: nothing more to read.
    if (header[0] == STATUS_REPLY) return false;
    if (header[0] != READ_REPLY || header[1] != len) return false;
    return impl.uart_read_exact(buf, len);
}

bool readLen(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    return settled_after(impl, read_reply(impl, reg, buf, len));
}

bool read8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t& value) {
    return readLen(impl, reg, &value, 1);
}

bool write8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t request[5] = {START, CMD_WRITE, reg, 1, value};
    return settled_after(impl, send_request(impl, request, sizeof request) && await_write_ack(impl));
}

bool writeLen(BNO055::Impl& impl, std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) {
    if (len > MAX_WRITE_LEN) return false;
    std::vector<std::uint8_t> request(std::size_t{len} + 4);
    request[0] = START;
    request[1] = CMD_WRITE;
    request[2] = reg;
    request[3] = len;
    if (len > 0) std::memcpy(request.data() + 4, data, len);
    return settled_after(impl, send_request(impl, request.data(), request.size()) && await_write_ack(impl));
}

}  // namespace

// Reads exactly n bytes, allowing the reply timeout for each chunk to arrive.
bool BNO055::Impl::uart_read_exact(std::uint8_t* buf, int n) {
    if (n <= 0) return true;
    const int wait_ms = reply_wait_ms(*this);
    int received = 0;
    while (received < n) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, wait_ms) <= 0) return false;
        const ssize_t got = ::read(fd, buf + received, static_cast<std::size_t>(n - received));
        if (got <= 0) return false;
        received += static_cast<int>(got);
    }
    return true;
}

const BusOps serial_bus{open, close_descriptor, read8, readLen, write8, writeLen};

}  // namespace tarsio
