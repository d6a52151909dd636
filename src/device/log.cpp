// The device's one log channel: a caller's callback, or a line on standard error.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "device/impl.hpp"
#include "os/wait_until.hpp"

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

namespace {

// The device whose logger this thread is calling, so that a destruction from
// inside a logger does not wait for its own message.
thread_local const BNO055::Impl* logging_for = nullptr;

}  // namespace

void BNO055::Impl::log(LogLevel level, std::string_view message) const noexcept {
    std::shared_ptr<const Logger> current;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (silenced) return;
        ++logs_in_flight;
        current = logger;
    }
    const BNO055::Impl* outer = std::exchange(logging_for, this);
    if (current) {
        try {
            (*current)(level, message);
        } catch (...) {
            // A logger that throws loses its message; the device goes on.
        }
    } else {
        // One formatted call keeps the line whole; a failed write to standard
        // error has nowhere else to be reported.
        static_cast<void>(std::fprintf(stderr, "[tarsio::BNO055] %s %.*s\n", tag_of(level),
                                       static_cast<int>(message.size()), message.data()));
    }
    logging_for = outer;
    std::lock_guard<std::mutex> lock(log_mutex);
    --logs_in_flight;
    log_idle.notify_all();
}

void BNO055::Impl::silenceLogger() noexcept {
    std::unique_lock<std::mutex> lock(log_mutex);
    silenced = true;
    const int own = logging_for == this ? 1 : 0;
    wait_until(log_idle, lock, [&] { return logs_in_flight <= own; });
}

namespace {

bool opens_the_bus(ErrorCode code) { return code == ErrorCode::BusOpen || code == ErrorCode::BusAddress; }

// Failures that follow from a bus that did not open.
bool follows_a_closed_bus(ErrorCode code) {
    return code == ErrorCode::Transfer || code == ErrorCode::NotDetected || code == ErrorCode::NoBoot;
}

}  // namespace

void BNO055::Impl::noteFailure(ErrorCode code, std::string_view what, int error) const noexcept {
    try {
        std::lock_guard<std::mutex> lock(last_error_mutex);
        if (follows_a_closed_bus(code) && open_failure.code != ErrorCode::NoError) {
            last_error = open_failure;  // the cause, not its consequence
            return;
        }
        last_error.code = code;
        last_error.system_error = error;
        last_error.message.assign(what);
        if (opens_the_bus(code)) open_failure = last_error;
    } catch (...) {
        // No memory for the message: the code and the number are kept.
    }
}

void BNO055::Impl::busOpened() const noexcept {
    std::lock_guard<std::mutex> lock(last_error_mutex);
    open_failure.code = ErrorCode::NoError;
}

void BNO055::Impl::fail(ErrorCode code, std::string_view what, int error) const noexcept {
    // After close() the one line of a call is "the device is closed".
    if (closed && code != ErrorCode::Closed) return;
    try {
        std::string message(what);
        if (error != 0) message += ": " + std::generic_category().message(error);
        noteFailure(code, message, error);
        log(LogLevel::Error, message);
    } catch (...) {
        // No memory for the message: the failure goes unreported.
    }
}

bool BNO055::Impl::closedTransfer() const noexcept {
    noteFailure(ErrorCode::Closed, "the device is closed");
    return false;
}

bool BNO055::Impl::refuseClosed() const noexcept {
    if (!closed) return false;
    fail(ErrorCode::Closed, "the device is closed");
    return true;
}

void BNO055::Impl::setLogger(Logger new_logger) {
    std::shared_ptr<const Logger> installed;
    if (new_logger) installed = std::make_shared<const Logger>(std::move(new_logger));
    std::lock_guard<std::mutex> lock(log_mutex);
    logger.swap(installed);  // the old one goes once the lock is released and its messages ended
}

void BNO055::setLogger(Logger new_logger) { impl_->setLogger(std::move(new_logger)); }

void BNO055::log(LogLevel level, std::string_view message) const { impl_->log(level, message); }

void BNO055::refuse(ErrorCode code, std::string_view message) const { impl_->fail(code, message); }

LastError BNO055::lastError() const {
    std::lock_guard<std::mutex> lock(impl_->last_error_mutex);
    return impl_->last_error;
}

void BNO055::clearLastError() {
    std::lock_guard<std::mutex> lock(impl_->last_error_mutex);
    impl_->last_error = LastError{};
}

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
