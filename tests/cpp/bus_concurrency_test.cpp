// Transfers of different threads never overlap, and the lock is held for one
// attempt at a time, except across a whole reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/impl.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"
#include "trace_text.hpp"

namespace tarsio {
namespace {

// Wraps the simulated chip and records whether two calls ever ran at once.
class OverlapDetector : public sim::ChipTransport {
public:
    OverlapDetector(std::shared_ptr<sim::Chip> chip, std::atomic<bool>& overlapped)
        : ChipTransport(std::move(chip)), overlapped_(overlapped) {}
    bool write8(std::uint8_t reg, std::uint8_t value) override {
        return guarded([&] { return ChipTransport::write8(reg, value); });
    }
    bool read8(std::uint8_t reg, std::uint8_t& value) override {
        return guarded([&] { return ChipTransport::read8(reg, value); });
    }
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t len) override {
        return guarded([&] { return ChipTransport::readLen(reg, buffer, len); });
    }

private:
    template <typename F>
    bool guarded(F transfer) {
        if (active_.fetch_add(1) != 0) overlapped_ = true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        const bool ok = transfer();
        active_.fetch_sub(1);
        return ok;
    }
    std::atomic<int> active_{0};
    std::atomic<bool>& overlapped_;
};

TEST(BusConcurrency, TwoThreadsNeverInterleaveInsideOneTransfer) {
    auto chip = std::make_shared<sim::Chip>(test::quick_timing());
    std::atomic<bool> overlapped{false};
    BNO055::Impl impl;
    impl.transport = std::make_unique<OverlapDetector>(chip, overlapped);
    std::atomic<int> failures{0};
    const auto worker = [&](bool bursts) {
        for (int i = 0; i < 200; ++i) {
            std::uint8_t buffer[45];
            const bool ok = bursts ? impl.readLen(0x08, buffer, 45, 5) : impl.write8(0x3E, 0x00, 3);
            if (!ok) ++failures;
        }
    };
    std::thread a(worker, true);
    std::thread b(worker, false);
    a.join();
    b.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(failures, 0);
}

TEST(BusConcurrency, OtherThreadsTransferBetweenRetriesButWaitForAReconnect) {
    auto chip = std::make_shared<sim::Chip>(test::quick_timing());
    BNO055::Impl impl;
    impl.transport = std::make_unique<sim::ChipTransport>(chip);
    std::atomic<bool> reconnecting{false};
    impl.setLogger([&](LogLevel, std::string_view text) {
        if (text == "Attempting to reconnect I2C and reinitialize BNO055...") reconnecting = true;
    });
    ASSERT_TRUE(impl.open_i2c());
    chip->clear_trace();
    chip->fail_register(0x3F, 3);

    std::thread failing([&] { EXPECT_TRUE(impl.write8(0x3F, 0x00, 3)); });
    // Reads of register 0x35 from this thread while the other one retries.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reconnecting && std::chrono::steady_clock::now() < give_up) {
        std::uint8_t value;
        impl.read8(0x35, value, 3);
    }
    EXPECT_TRUE(reconnecting);
    std::uint8_t value;
    EXPECT_TRUE(impl.read8(0x35, value, 3));
    failing.join();

    // The read issued during the reconnect ran only after the whole restore
    // and the retried write.
    const auto events = test::all_events(chip->trace());
    std::size_t last_mode_write = 0, last_read = 0, first_failed = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == "W3D=00") last_mode_write = i;
        if (events[i] == "R35") last_read = i;
        if (events[i] == "W3F=00!" && first_failed == events.size()) first_failed = i;
    }
    EXPECT_GT(last_read, last_mode_write);
    // The three failed attempts were 5 ms apart with the lock free: reads got in between.
    int reads_between_retries = 0;
    for (std::size_t i = first_failed; i < events.size() && events[i] != "close"; ++i) {
        reads_between_retries += events[i] == "R35" ? 1 : 0;
    }
    EXPECT_GT(reads_between_retries, 0);
}

}  // namespace
}  // namespace tarsio
