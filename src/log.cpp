// The device's one log channel: a caller's callback, or a line on standard error.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "impl.hpp"

namespace tarsio {
namespace {

const char* tag_of(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "[DEBUG]";
        case LogLevel::Info: return "[INFO]";
        case LogLevel::Warning: return "[WARNING]";
        case LogLevel::Error: return "[ERROR]";
    }
    return "";
}

}  // namespace

void BNO055::Impl::log(LogLevel level, std::string_view message) const noexcept {
    const std::shared_ptr<const Logger> current = std::atomic_load(&logger);
    if (current) {
        try {
            (*current)(level, message);
        } catch (...) {
            // A logger that throws loses its message; the device goes on.
        }
        return;
    }
    // One formatted call keeps the line whole; a failed write to standard
    // error has nowhere else to be reported.
    static_cast<void>(std::fprintf(stderr, "[tarsio::BNO055] %s %.*s\n", tag_of(level),
                                   static_cast<int>(message.size()), message.data()));
}

void BNO055::Impl::logFailure(std::string_view what, int error) const noexcept {
    try {
        std::string message(what);
        if (error != 0) message += ": " + std::generic_category().message(error);
        log(LogLevel::Error, message);
    } catch (...) {
        // No memory for the message: the failure goes unreported.
    }
}

void BNO055::Impl::setLogger(Logger new_logger) {
    std::shared_ptr<const Logger> installed;
    if (new_logger) installed = std::make_shared<const Logger>(std::move(new_logger));
    std::atomic_store(&logger, std::move(installed));
}

void BNO055::setLogger(Logger new_logger) { impl_->setLogger(std::move(new_logger)); }

void BNO055::log(LogLevel level, std::string_view message) const { impl_->log(level, message); }

void BNO055::Impl::reportCallbackFailure(std::string_view what) const noexcept {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 monotonic_now().time_since_epoch()).count();
    std::int64_t last = callback_failure_logged.load();
    const std::int64_t interval = std::chrono::nanoseconds(CALLBACK_FAILURE_LOG_INTERVAL).count();
    if (last != NEVER && now - last < interval) return;
    if (!callback_failure_logged.compare_exchange_strong(last, now)) return;  // another worker reports it
    try {
        log(LogLevel::Warning, "A reader's callback raised " + std::string(what) +
                                   "; the reader goes on (later failures are reported at most once a minute)");
    } catch (...) {
        // No memory for the message: the failure goes unreported.
    }
}

}  // namespace tarsio
