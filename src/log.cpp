// The device's one log channel: a caller's callback, or a line on standard error.
#include <cstdio>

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
    if (logger) {
        logger(level, message);
        return;
    }
    // One formatted call keeps the line whole; a failed write to standard
    // error has nowhere else to be reported.
    static_cast<void>(std::fprintf(stderr, "[tarsio::BNO055] %s %.*s\n", tag_of(level),
                                   static_cast<int>(message.size()), message.data()));
}

void BNO055::setLogger(Logger new_logger) { impl_->logger = std::move(new_logger); }

}  // namespace tarsio
