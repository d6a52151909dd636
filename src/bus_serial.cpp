// The chip's UART register protocol on a POSIX serial line.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bus.hpp"

namespace tarsio {
namespace {

constexpr std::uint8_t START = 0xAA;
constexpr std::uint8_t CMD_WRITE = 0x00;
constexpr std::uint8_t CMD_READ = 0x01;
constexpr std::uint8_t READ_REPLY = 0xBB;
constexpr std::uint8_t STATUS_REPLY = 0xEE;
constexpr std::uint8_t STATUS_WRITE_SUCCESS = 0x01;

// The build stops here if the platform's headers number these requests or the flag differently
// from the values expected.
static_assert(TIOCGSERIAL == 0x541E && TIOCSSERIAL == 0x541F, "serial-driver settings requests");
static_assert(ASYNC_LOW_LATENCY == 0x2000, "low-latency flag of the serial driver");

// Gives up a port that did open but whose settings could not be read or applied. The descriptor is
// released before fd becomes -1, because close_descriptor needs the old number. The result is
// always false, so open can return it directly.
bool fail_open(BNO055::Impl& impl) {
    close_descriptor(impl);
    impl.fd = -1;
    return false;
}

void configure_line(const BNO055::Impl& impl, termios& tty) {
    // Only 9600 is told apart; every other rate runs the line at 115200, so 57600 does as well.
    const speed_t speed = impl.uart_baud == 9600 ? B9600 : B115200;
    cfsetospeed(&tty, speed);
    cfsetispeed(&tty, speed);
    tty.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | PARODD | CSTOPB);
    // CLOCAL ignores the modem control lines, which a bare sensor does not drive. CS8 sets every
    // bit of the character-size field, so the field needs no clearing first.
    tty.c_cflag |= CLOCAL | CREAD | CS8;
    tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | IXON | IXOFF | IXANY);
    tty.c_oflag = 0;
    // With no local flags the line is not canonical: bytes arrive without waiting for a newline,
    // are not echoed and raise no signals, as binary frames need.
    tty.c_lflag = 0;
    // VMIN 0 makes VTIME a read timeout counted in tenths of a second; an uart_timeout of 0.5
    // gives 5.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = static_cast<cc_t>(static_cast<unsigned>(impl.uart_timeout * 10) & 0xFF);
}

// Asks the serial driver to deliver bytes without its usual batching delay.
void request_low_latency(const BNO055::Impl& impl) {
    // The driver's settings are read first and written back with one flag added, so the other
    // fields keep their values.
    serial_struct settings{};
    if (::ioctl(impl.fd, TIOCGSERIAL, &settings) < 0) {
        // Low latency is optional: the port stays open and usable, and open still succeeds.
        impl.log(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
        return;
    }
    settings.flags |= ASYNC_LOW_LATENCY;
    // A driver that refuses the write still serves the line at normal latency.
    static_cast<void>(::ioctl(impl.fd, TIOCSSERIAL, &settings));
    impl.log(LogLevel::Info, "UART Low Latency mode enabled via TIOCSSERIAL.");
}

bool open(BNO055::Impl& impl) {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    impl.fd = ::open(impl.uart_port.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (impl.fd < 0) {
        impl.log(LogLevel::Error, "Failed to open UART port: " + impl.uart_port);
        return false;
    }
    termios tty{};
    if (::tcgetattr(impl.fd, &tty) != 0) return fail_open(impl);
    configure_line(impl, tty);
    if (::tcsetattr(impl.fd, TCSANOW, &tty) != 0) return fail_open(impl);
    if (impl.uart_low_latency) request_low_latency(impl);
    return true;
}

bool send_frame(const BNO055::Impl& impl, const std::uint8_t* frame, std::size_t size) {
    // A short write counts as a failure. The rest of the frame is not sent later; a retry starts
    // again with a whole frame.
    return ::write(impl.fd, frame, size) == static_cast<ssize_t>(size);
}

// A write is confirmed by two bytes, 0xEE and then 0x01. Any other pair, or silence until the
// timeout, fails the attempt.
bool await_write_ack(BNO055::Impl& impl) {
    std::uint8_t reply[2];
    return impl.uart_read_exact(reply, 2) && reply[0] == STATUS_REPLY &&
           reply[1] == STATUS_WRITE_SUCCESS;
}

// Reading 6 bytes from register 0x08 sends AA 01 08 06 and expects BB 06 followed by the six data
// bytes. On failure buf may already be partly overwritten.
bool readLen(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t* buf, std::uint8_t len) {
    const std::uint8_t request[4] = {START, CMD_READ, reg, len};
    if (!send_frame(impl, request, sizeof request)) return false;
    std::uint8_t header[2];
    if (!impl.uart_read_exact(header, 2)) return false;
    // An error status, or a reply of another length, ends the attempt here.
    if (header[0] != READ_REPLY || header[1] != len) return false;
    return impl.uart_read_exact(buf, len);
}

bool read8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t& value) {
    return readLen(impl, reg, &value, 1);
}

bool write8(BNO055::Impl& impl, std::uint8_t reg, std::uint8_t value) {
    // Writing 0x02 to register 0x3E sends AA 00 3E 01 02; the fourth byte is the data length.
    const std::uint8_t request[5] = {START, CMD_WRITE, reg, 1, value};
    return send_frame(impl, request, sizeof request) && await_write_ack(impl);
}

bool writeLen(BNO055::Impl& impl, std::uint8_t reg, const std::uint8_t* data, std::uint8_t len) {
    if (len > MAX_WRITE_LEN) return false;
    // Four header bytes precede the data, so the 22-byte offsets block makes a frame of 26 bytes.
    std::vector<std::uint8_t> request(std::size_t{len} + 4);
    request[0] = START;
    request[1] = CMD_WRITE;
    request[2] = reg;
    request[3] = len;
    // With no data the pointer may be null, which memcpy does not allow even for zero bytes.
    if (len > 0) std::memcpy(request.data() + 4, data, len);
    return send_frame(impl, request.data(), request.size()) && await_write_ack(impl);
}

}  // namespace

// Reads exactly n bytes, allowing uart_timeout for each chunk to arrive.
bool BNO055::Impl::uart_read_exact(std::uint8_t* buf, int n) {
    if (n <= 0) return true;
    const int wait_ms = static_cast<int>(uart_timeout * 1000);
    int received = 0;
    // A read may return fewer bytes than asked for. If 18 bytes arrive as 10 and then 8, the loop
    // runs twice, and each round waits up to uart_timeout anew, so the whole call can take longer
    // than one timeout.
    while (received < n) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, wait_ms);
        // Zero means that the timeout passed, a negative value that poll failed; both end the
        // attempt.
        if (ready <= 0) return false;
        const ssize_t got = ::read(fd, buf + received, static_cast<std::size_t>(n - received));
        if (got <= 0) return false;
        received += static_cast<int>(got);
    }
    return true;
}

// The initializers are matched to the members of BusOps by position, so their order here must
// follow its declaration.
const BusOps serial_bus{open, close_descriptor, read8, readLen, write8, writeLen};

}  // namespace tarsio
