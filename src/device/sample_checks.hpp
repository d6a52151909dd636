// Invariants every genuine sample satisfies, whatever the chip's motion:
// the outputs' documented spans and, in the fusion modes, a unit quaternion
// and a gravity vector of the size of gravity. A sample that breaks one
// holds bytes the chip never sent (a host controller that sets bit 7).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tarsio/bno055.hpp"
#include "os/time_source.hpp"

namespace tarsio {

// False when `len` bytes read from `reg` on hold an output, read whole, that
// breaks one of the invariants for `mode`. Outputs read in part are not judged.
bool sample_consistent(OpMode mode, std::uint8_t reg, const std::uint8_t* bytes, std::size_t len) noexcept;

// What one refusal tells: whether to warn (at most once a minute, when they
// come often enough to point at the bus rather than at chance), and whether
// the last few came so close together that the bus is shown to corrupt.
struct RefusalVerdict {
    bool warn = false;
    bool bus_corrupts = false;
};

// Counts refusals and judges each.
class RefusalWatch {
public:
    static constexpr unsigned WARN_AFTER = 10;  // refusals within one window
    static constexpr std::chrono::seconds WINDOW{60};
    static constexpr unsigned CORRUPTS_AFTER = 5;  // refusals within CORRUPTS_WINDOW
    static constexpr std::chrono::seconds CORRUPTS_WINDOW{10};

    RefusalVerdict refused(MonotonicClock::time_point now) noexcept;
    std::uint32_t total() const noexcept;

private:
    mutable std::mutex mutex_;
    std::uint32_t total_ = 0;
    unsigned in_window_ = 0;
    MonotonicClock::time_point window_start_{};
    std::optional<MonotonicClock::time_point> warned_at_;
    std::array<MonotonicClock::time_point, CORRUPTS_AFTER> recent_{};  // the last refusals' times, a ring
};

}  // namespace tarsio
