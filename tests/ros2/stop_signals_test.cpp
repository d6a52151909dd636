// tarsio-ros2's signals: the first asks for a stop, or ends the bring-up at
// once; a second ends a shutdown that hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stop_signals.hpp"

namespace {

using tarsio::ros2::StopSignals;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Blocked before any thread starts, as the program does, so that every
// thread inherits the mask and only the signal thread takes them.
const bool blocked = [] {
    const sigset_t set = stop_set();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr std::int64_t TEN_SECONDS = 10'000'000'000;

// The status an ending was asked with, or -1 while none was.
struct Ending {
    std::atomic<int> status{-1};
    StopSignals::EndNow recorder() {
        return [this](int s) { status = s; };
    }
    bool wait() const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (status == -1 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status != -1;
    }
};

TEST(Ros2StopSignals, TheFirstAsksForAStopAndASecondEndsAHungShutdown) {
    ASSERT_TRUE(blocked);
    Ending ending;
    StopSignals signals(stop_set(), ending.recorder());
    signals.bring_up_done();
    EXPECT_FALSE(signals.wait_until(monotonic_ns() + 1'000'000));  // none yet: the deadline passes
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(signals.wait_until(monotonic_ns() + TEN_SECONDS));
    EXPECT_EQ(ending.status, -1);  // a clean stop: the program ends itself
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(ending.wait());
    EXPECT_EQ(ending.status, 1);
}

TEST(Ros2StopSignals, OneDuringTheBringUpEndsTheProgramAtOnce) {
    ASSERT_TRUE(blocked);
    Ending ending;
    StopSignals signals(stop_set(), ending.recorder());
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(ending.wait());
    EXPECT_EQ(ending.status, 0);
}

}  // namespace
