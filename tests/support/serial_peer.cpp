/*
 * Plays the chip's end of the serial line over a pseudo-terminal pair. A thread started by the
 * constructor collects bytes from the controller side, cuts them into request frames and records
 * each one. It then either plays the next queued fault or asks the simulated chip and writes back
 * the reply. Test threads queue faults and read the records through mutex_, while atomics carry
 * the stop flag and the count of handled requests.
 */
#include "serial_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarsio::test {
namespace {

constexpr std::uint8_t START = 0xAA;
constexpr std::uint8_t READ = 0x01;
constexpr std::uint8_t READ_REPLY = 0xBB;
constexpr std::uint8_t STATUS = 0xEE;
constexpr std::uint8_t WRITE_SUCCESS = 0x01;
constexpr std::uint8_t WRITE_DISABLED = 0x05;
constexpr std::uint8_t MAX_LENGTH = 128;
constexpr std::uint8_t LENGTH_TOO_LONG = 0x08;

}  // namespace

SerialPeer::SerialPeer(std::shared_ptr<sim::Chip> chip) : chip_(std::move(chip)) {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    const char* name = ::ptsname(controller_);
    if (name == nullptr) throw std::runtime_error("no pseudo-terminal name");
    path_ = name;
    // With one terminal descriptor held here, the controller does not see a hang-up when the
    // driver closes its own.
    terminal_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0) throw std::runtime_error("cannot open " + path_);
    thread_ = std::thread([this] { serve(); });
}

SerialPeer::~SerialPeer() {
    // An idle serve notices the flag after at most one 20 ms poll; joining before the closes keeps
    // the thread off closed descriptors.
    running_ = false;
    thread_.join();
    ::close(terminal_);
    ::close(controller_);
}

void SerialPeer::inject(Fault fault, int count, std::chrono::milliseconds delay, std::uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(Pending{fault, count, delay, status, {}});
}

void SerialPeer::inject_reply(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(Pending{Fault::Bytes, 1, std::chrono::milliseconds(0), 0, std::move(bytes)});
}

std::vector<std::vector<std::uint8_t>> SerialPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void SerialPeer::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    // answered_ and faults_applied_ keep counting, so the count given to wait_until_answered runs
    // from construction, not from here.
    requests_.clear();
    faults_.clear();
}

bool SerialPeer::wait_until_answered(std::size_t count, std::chrono::milliseconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (answered_ < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs on the peer's own thread.
void SerialPeer::serve() {
    std::vector<std::uint8_t> input;
    while (running_) {
        pollfd readable{controller_, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0 || (readable.revents & POLLIN) == 0) continue;
        std::uint8_t chunk[256];
        const ssize_t got = ::read(controller_, chunk, sizeof chunk);
        if (got <= 0) continue;
        input.insert(input.end(), chunk, chunk + got);
        while (handle_frame(input)) ++answered_;
    }
}

bool SerialPeer::handle_frame(std::vector<std::uint8_t>& input) {
    // Resynchronise on the start byte, as the chip does.
    while (!input.empty() && input.front() != START) input.erase(input.begin());
    if (input.size() < 4) return false;
    // A read request is just its 4-byte header, whose last byte is the length wanted; a write of 2
    // bytes takes 4 + 2 = 6.
    const std::size_t size = input[1] == READ ? 4u : 4u + input[3];
    if (input.size() < size) return false;
    const std::vector<std::uint8_t> frame(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(frame);
    }
    Pending fault{};
    const bool faulty = next_fault(fault);
    // Silence, Status, Garbage and Bytes return before answer, so the chip never sees the request
    // and a write has no effect; with Late, Short and WrongLength it does reach the chip.
    if (faulty && fault.fault == Fault::Silence) return true;
    if (faulty && fault.fault == Fault::Status) {
        send({STATUS, fault.status});
        return true;
    }
    if (faulty && fault.fault == Fault::Garbage) {
        send({0x55, 0x00, 0xFF});
        return true;
    }
    if (faulty && fault.fault == Fault::Bytes) {
        send(fault.bytes);
        return true;
    }
    std::vector<std::uint8_t> reply = answer(frame);
    if (!faulty || reply.empty()) {
        send(reply);
        return true;
    }
    switch (fault.fault) {
        case Fault::Late:
            // Sleeps on the peer's only thread, so later requests wait as well.
            std::this_thread::sleep_for(fault.delay);
            send(reply);
            break;
        case Fault::Short:
            // A 6-byte read gives an 8-byte reply, cut to 4; a 2-byte status is cut to 1.
            reply.resize(reply.size() / 2);
            send(reply);
            break;
        case Fault::WrongLength:
            if (reply[0] == READ_REPLY) {
                // The announced length and the data grow together: 6 becomes 7 with a zero byte
                // added. Status replies have no length and go out unchanged.
                ++reply[1];
                reply.push_back(0x00);
            }
            send(reply);
            break;
        default: break;
    }
    return true;
}

// The chip's reply to one request; empty while it does not answer.
std::vector<std::uint8_t> SerialPeer::answer(const std::vector<std::uint8_t>& frame) {
    const std::uint8_t reg = frame[2];
    const std::uint8_t length = frame[3];
    if (length > MAX_LENGTH) return {STATUS, LENGTH_TOO_LONG};
    if (frame[1] == READ) {
        std::vector<std::uint8_t> reply(2u + length);
        if (chip_->read(reg, reply.data() + 2, length) != sim::Outcome::Ok) return {};
        reply[0] = READ_REPLY;
        reply[1] = length;
        return reply;
    }
    switch (chip_->write(reg, frame.data() + 4, length)) {
        case sim::Outcome::Ok: return {STATUS, WRITE_SUCCESS};
        case sim::Outcome::Ignored: return {STATUS, WRITE_DISABLED};
        case sim::Outcome::NoResponse: return {};
    }
    return {};
}

std::size_t SerialPeer::faults_applied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_applied_;
}

bool SerialPeer::next_fault(Pending& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.empty()) return false;
    // Copied before the pop destroys the entry. With a count of 3 the front entry stays for three
    // requests, then the next one queued takes over.
    fault = faults_.front();
    if (--faults_.front().count <= 0) faults_.pop_front();
    ++faults_applied_;
    return true;
}

void SerialPeer::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // write may take only part of the bytes, so the loop continues from where it stopped; on
        // an error the rest is dropped.
        const ssize_t n = ::write(controller_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace tarsio::test
