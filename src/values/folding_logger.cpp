// Repeats of a message folded into counts: "… 412 more like this in the last
// 10 s: <message>", then "… ended, 3 more like this since: <message>".
#include "tarsio/folding_logger.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarsio {

struct FoldingLogger::State {
    struct Kind {
        Clock::time_point window_start;  // when the current window began
        Clock::time_point last_seen;
        unsigned long folded = 0;  // repeats since the last line told of them
        bool repeated = false;     // ever repeated: its end is told
    };
    Logger downstream;
    std::chrono::milliseconds window;
    std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::map<std::pair<LogLevel, std::string>, Kind> kinds;
};

namespace {

std::string seconds_of(std::chrono::milliseconds window) {
    const auto ms = window.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

FoldingLogger::FoldingLogger(Logger downstream, std::chrono::milliseconds window,
                             std::function<Clock::time_point()> now)
    : state_(std::make_unique<State>()) {
    if (window < SHORTEST_WINDOW) {
        throw std::invalid_argument("a folding window of at least 1 ms is needed, not " +
                                    std::to_string(window.count()) + " ms");
    }
    state_->downstream = std::move(downstream);
    state_->window = window;
    state_->now = std::move(now);
}

FoldingLogger::~FoldingLogger() = default;

// Lines are made under the lock and told after it, so that a downstream
// that logs again (or takes a lock of its own) cannot deadlock.
void FoldingLogger::operator()(LogLevel level, std::string_view message) {
    std::vector<std::pair<LogLevel, std::string>> lines;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const Clock::time_point now = state_->now();
        auto [at, first] = state_->kinds.try_emplace({level, std::string(message)});
        State::Kind& kind = at->second;
        if (first) {
            kind.window_start = now;
            lines.emplace_back(level, std::string(message));
        } else {
            ++kind.folded;
            kind.repeated = true;
        }
        kind.last_seen = now;
    }
    for (const auto& [line_level, line] : lines) state_->downstream(line_level, line);
    tick();
}

void FoldingLogger::tick() {
    std::vector<std::pair<LogLevel, std::string>> lines;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const Clock::time_point now = state_->now();
        const std::string window = seconds_of(state_->window);
        for (auto at = state_->kinds.begin(); at != state_->kinds.end();) {
            const auto& [level, message] = at->first;
            State::Kind& kind = at->second;
            if (now - kind.last_seen >= state_->window) {
                // Quiet for a window: the fault ended. A kind seen once says nothing more.
                if (kind.repeated) {
                    lines.emplace_back(level, "… ended" + (kind.folded > 0 ? ", " + std::to_string(kind.folded) +
                                                                                 " more like this since"
                                                                           : std::string()) +
                                                  ": " + message);
                }
                at = state_->kinds.erase(at);
                continue;
            }
            if (now - kind.window_start >= state_->window && kind.folded > 0) {
                lines.emplace_back(level, "… " + std::to_string(kind.folded) + " more like this in the last " +
                                              window + ": " + message);
                kind.folded = 0;
                kind.window_start = now;
            }
            ++at;
        }
    }
    for (const auto& [level, line] : lines) state_->downstream(level, line);
}

Logger FoldingLogger::folding(std::shared_ptr<FoldingLogger> folder) {
    return [folder = std::move(folder)](LogLevel level, std::string_view message) { (*folder)(level, message); };
}

}  // namespace tarsio
