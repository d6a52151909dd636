// The device's one log channel: a caller's callback, or a line on standard error.
#include <cstdio>
#include <memory>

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

void BNO055::Impl::setLogger(Logger new_logger) {
    std::shared_ptr<const Logger> installed;
    if (new_logger) installed = std::make_shared<const Logger>(std::move(new_logger));
    std::atomic_store(&logger, std::move(installed));
}

void BNO055::setLogger(Logger new_logger) { impl_->setLogger(std::move(new_logger)); }

}  // namespace tarsio
