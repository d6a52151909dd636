// Single-attempt bus operations for tests, run as the driver runs them: with
// the device's bus lock held.
#pragma once

#include <mutex>

#include "device/impl.hpp"

namespace tarsio::test {

inline bool open_bus(BNO055::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    return impl.open_i2c();
}

// Closes and opens again, as the retry layer's reopen does.
inline bool reopen_bus(BNO055::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    impl.close_bus();
    return impl.open_i2c();
}

inline bool reconnect(BNO055::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.bus_mutex);
    return impl.reconnect();
}

}  // namespace tarsio::test
