// The simulated chip served over a pseudo-terminal in the chip's UART
// protocol. The driver opens path() exactly as it would open a USB serial
// adapter; the terminal is left at its default settings, as a real adapter
// starts, so the driver's own line set-up is what gets tested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarsio/sim/chip.hpp"

namespace tarsio::test {

class SerialPeer {
public:
    enum class Fault {
        Silence,      // no reply at all
        Late,         // the right reply, after `delay`
        Short,        // only the first half of the reply
        Garbage,      // junk bytes instead of the reply
        WrongLength,  // a read reply announcing one byte more than asked
        Status,       // 0xEE with `status` instead of the reply (0x07: bus overrun)
        Bytes,        // the bytes given to inject_reply instead of the reply
    };

    explicit SerialPeer(std::shared_ptr<sim::Chip> chip);
    ~SerialPeer();
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    const std::string& path() const { return path_; }
    // The terminal side, kept open by the peer: read the line settings here.
    int terminal_fd() const { return terminal_; }

    // Applies `fault` to the next `count` requests.
    void inject(Fault fault, int count = 1, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                std::uint8_t status = 0x07);
    // Answers the next request with `bytes`, whatever it asked.
    void inject_reply(std::vector<std::uint8_t> bytes);
    // Requests that an injected fault has answered so far.
    std::size_t faults_applied() const;
    // Raw request frames received so far, or since forget().
    std::vector<std::vector<std::uint8_t>> requests() const;
    // Drops the requests seen and the faults not yet applied.
    void forget();
    // Waits until `count` requests have been dealt with (their replies, if
    // any, written); false if that takes longer than `limit`.
    bool wait_until_answered(std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

private:
    struct Pending {
        Fault fault;
        int count;
        std::chrono::milliseconds delay;
        std::uint8_t status;
        std::vector<std::uint8_t> bytes;
    };

    void serve();
    // Handles one complete frame at the front of `input`; false if incomplete.
    bool handle_frame(std::vector<std::uint8_t>& input);
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& frame);
    bool next_fault(Pending& fault);
    void send(const std::vector<std::uint8_t>& bytes);

    std::shared_ptr<sim::Chip> chip_;
    int controller_ = -1;
    int terminal_ = -1;
    std::string path_;
    mutable std::mutex mutex_;
    std::deque<Pending> faults_;
    std::size_t faults_applied_ = 0;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::atomic<std::size_t> answered_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace tarsio::test
