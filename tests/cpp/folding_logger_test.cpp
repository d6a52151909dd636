// Repeats folded into counts: the first line, one line a window, and one
// when the kind ends; on a chip that goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "log_recorder.hpp"
#include "sim_fixture.hpp"
#include "tarsio/folding_logger.hpp"

namespace tarsio {
namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

std::vector<std::string> texts(const test::LogRecorder& recorder) {
    std::vector<std::string> out;
    for (const auto& [level, text] : recorder.lines()) out.push_back(text);
    return out;
}

TEST(FoldingLogger, TheFirstLineThenOneAWindowThenTheEnd) {
    test::LogRecorder recorder;
    FoldingLogger::Clock::time_point now{};
    FoldingLogger folder(recorder.logger(), seconds(10), [&] { return now; });
    const auto at = [&](int s) { now = FoldingLogger::Clock::time_point{} + seconds(s); };
    at(0);
    folder(LogLevel::Warning, "Async burst read failed");
    folder(LogLevel::Info, "Reconnecting...");  // seen once: nothing more of it
    for (int s = 1; s <= 9; ++s) {
        at(s);
        folder(LogLevel::Warning, "Async burst read failed");
    }
    EXPECT_EQ(texts(recorder), (Lines{"Async burst read failed", "Reconnecting..."}));
    at(10);
    folder(LogLevel::Warning, "Async burst read failed");  // the window is over: its count is told
    at(12);
    folder(LogLevel::Warning, "Async burst read failed");
    at(19);
    folder.tick();  // its window is not over, nor a window of quiet
    at(25);
    folder.tick();  // quiet since 12: ended, with the one repeat since the last line
    EXPECT_EQ(texts(recorder), (Lines{"Async burst read failed", "Reconnecting...",
                                      "… 10 more like this in the last 10 s: Async burst read failed",
                                      "… ended, 1 more like this since: Async burst read failed"}));
    EXPECT_EQ(recorder.lines()[2].first, LogLevel::Warning);  // each at its kind's level
    at(41);
    folder(LogLevel::Warning, "Async burst read failed");  // a new fault: told again
    EXPECT_EQ(texts(recorder).back(), "Async burst read failed");
}

// A reader at 100 Hz on a chip gone for a while: its failures come as a
// handful of lines, not one a period, and the end is told once it is back.
TEST(FoldingLogger, AWindowUnderAMillisecondIsRefused) {
    for (const auto window : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
        EXPECT_THROW(FoldingLogger([](LogLevel, std::string_view) {}, window), std::invalid_argument);
    }
    EXPECT_NO_THROW(FoldingLogger([](LogLevel, std::string_view) {}, std::chrono::milliseconds(1)));
}

TEST(FoldingLogger, AChipThatGoesAwayAndComesBack) {
    auto sim = test::started_device(OpMode::NDOF, test::Pace::Real);
    test::LogRecorder folded;
    auto folder = std::make_shared<FoldingLogger>(folded.logger(), std::chrono::milliseconds(300));
    test::LogRecorder all;
    const Logger both = [&, to_folder = FoldingLogger::folding(folder)](LogLevel level, std::string_view text) {
        all.logger()(level, text);
        to_folder(level, text);
    };
    sim->device.setLogger(both);
    ASSERT_TRUE(sim->device.startAsyncReading(100.0, [](const BNO055::AllData&) {}));
    ASSERT_TRUE(test::eventually([&] { return all.count("Starting background async reading thread...") == 1; }));
    sim->chip->set_present(false);
    ASSERT_TRUE(test::eventually([&] { return all.count("Async burst read failed") >= 20; }));
    sim->chip->set_present(true);
    const auto told_the_end = [&] {
        for (const std::string& text : texts(folded)) {
            if (text.rfind("… ended", 0) == 0) return true;
        }
        return false;
    };
    const bool ended = test::eventually([&] {
        folder->tick();
        return told_the_end();
    });
    sim->device.stopAsyncReading();
    sim->device.setLogger(nullptr);
    EXPECT_TRUE(ended);
    EXPECT_EQ(folded.count("Async burst read failed"), 1);  // the first, whole
    // The rest folded into a line a window: fewer lines, however slowly the failures came.
    EXPECT_LT(folded.lines().size(), all.lines().size());
}

}  // namespace
}  // namespace tarsio
