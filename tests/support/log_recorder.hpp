// Collects what a device logs, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarsio/bno055.hpp"

namespace tarsio::test {

// Each access to the lines takes mutex_, so a test may look while device threads still log;
// lines() hands out a copy for that reason.
class LogRecorder {
public:
    using Line = std::pair<LogLevel, std::string>;

    // The callback keeps a pointer to this recorder, which must outlive it. The text is copied
    // because a string_view does not own its characters.
    Logger logger() {
        return [this](LogLevel level, std::string_view text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, std::string(text));
        };
    }
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Line& line : lines_) n += line.second == text ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace tarsio::test
