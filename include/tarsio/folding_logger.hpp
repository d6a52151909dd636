// A logger that folds repeats, for a journal a fault should not flood: the
// first line of a kind (a level and a text) goes through; its repeats are
// counted, and at most one line per window says how many came; once the
// kind has not come for a window, one line says that it ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "tarsio/bno055.hpp"
#include "tarsio/export.h"

namespace tarsio {

class TARSIO_API FoldingLogger {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds SHORTEST_WINDOW{1};

    /// Folds what it is given into `downstream`, by windows of `window`, at
    /// least SHORTEST_WINDOW (std::invalid_argument otherwise): a shorter
    /// one would fold nothing. `now` is the clock (a test's own, or the
    /// steady clock).
    explicit FoldingLogger(Logger downstream, std::chrono::milliseconds window = std::chrono::seconds(10),
                           std::function<Clock::time_point()> now = &Clock::now);
    ~FoldingLogger();
    FoldingLogger(const FoldingLogger&) = delete;
    FoldingLogger& operator=(const FoldingLogger&) = delete;

    /// One message; from any thread.
    void operator()(LogLevel level, std::string_view message);
    /// Says which folded kinds have ended and which windows are due; called
    /// with every message, and by a program now and then (once a second), so
    /// that an end is told while nothing else is logged.
    void tick();
    /// A Logger for BNO055::setLogger that feeds this one, which it keeps alive.
    static Logger folding(std::shared_ptr<FoldingLogger> folder);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarsio
