/*
 * Keeps reads and a configuration apart. Each admitted ReadPass counts itself in reads_ until it
 * is destroyed; close() turns new reads away, then waits for that count to reach zero. open()
 * wakes the reads that chose to wait.
 */
#include "device/configuration_gate.hpp"

#include "os/wait_until.hpp"

namespace tarsio {

void ConfigurationGate::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;  // from here on new reads wait, so the ones under way drain
    closer_ = std::this_thread::get_id();
    // The closing thread must hold no ReadPass here, or it waits for itself.
    wait_until(changed_, lock, [this] { return reads_ == 0; });
}

void ConfigurationGate::open() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
        closer_ = std::thread::id{};
    }
    changed_.notify_all();
}

// The closing thread passes its own closed gate, so it can read while configuring.
bool ConfigurationGate::passable() const { return !closed_ || closer_ == std::this_thread::get_id(); }

ReadPass::ReadPass(ConfigurationGate& gate, Policy policy) : gate_(gate) {
    std::unique_lock<std::mutex> lock(gate_.mutex_);
    if (policy == Wait) {
        wait_until(gate_.changed_, lock, [this] { return gate_.passable(); });
    } else if (!gate_.passable()) {
        return;
    }
    ++gate_.reads_;
    entered_ = true;
}

ReadPass::~ReadPass() {
    if (!entered_) return;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(gate_.mutex_);
        last = --gate_.reads_ == 0;
    }
    if (last) gate_.changed_.notify_all();
}

}  // namespace tarsio
