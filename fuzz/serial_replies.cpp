// Serial-line replies of any content, to a begun device's usual requests: a
// peer on a pseudo-terminal answers the first requests with the input's
// bytes and the rest as the simulated chip would. The driver must neither
// crash nor hang, and the chip's reconnects bring it back each time.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_clock.hpp"
#include "serial_peer.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"

namespace {

struct Line {
    std::shared_ptr<tarsio::sim::Chip> chip;
    std::unique_ptr<tarsio::test::SerialPeer> peer;
    std::unique_ptr<tarsio::BNO055> device;
};

// Made once and kept for the process's life; begun on genuine replies.
Line& begun_line() {
    static Line* line = [] {
        tarsio::fuzz::run_driver_time_fast();
        tarsio::sim::Timing instant;
        instant.boot = instant.enter_config = instant.leave_config = std::chrono::milliseconds{0};
        auto* made = new Line;
        made->chip = std::make_shared<tarsio::sim::Chip>(instant);
        made->chip->set_tracing(false);
        made->peer = std::make_unique<tarsio::test::SerialPeer>(made->chip);
        // A short reply timeout keeps each input's missing replies cheap; a
        // loaded machine whose peer answers later gets a longer one.
        for (const double timeout : {0.002, 0.02, 0.2}) {
            tarsio::BNO055::UARTConfig config;
            config.port = made->peer->path();
            config.timeout = timeout;
            made->device = std::make_unique<tarsio::BNO055>(config);
            made->device->setLogger([](tarsio::LogLevel, std::string_view) {});
            if (made->device->begin(tarsio::OpMode::NDOF)) return made;
        }
        std::abort();
    }();
    return *line;
}

template <typename Call>
void ignoring_failure(Call call) {
    try {
        call();
    } catch (const tarsio::IMUError&) {
        // the bus failed for good: reported, not a crash
    }
}

}  // namespace

// Input: replies, each a length byte and that many bytes (at most 8 replies).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Line& line = begun_line();
    line.peer->forget();
    std::size_t at = 0;
    for (int reply = 0; reply < 8 && at < size; ++reply) {
        const std::size_t length = std::min<std::size_t>(data[at] % 64, size - at - 1);
        line.peer->inject_reply(std::vector<std::uint8_t>(data + at + 1, data + at + 1 + length));
        at += 1 + length;
    }
    tarsio::BNO055& device = *line.device;
    ignoring_failure([&] { static_cast<void>(device.getMode()); });
    static_cast<void>(device.getAllDataNoexcept());
    ignoring_failure([&] { static_cast<void>(device.getCalibrationStatus()); });
    static_cast<void>(device.getQuaternionNoexcept());
    device.setAxisRemap(tarsio::AxisMapConfig::P1);
    tarsio::OffsetsBlock offsets{};
    static_cast<void>(device.getSensorOffsets(offsets));
    static_cast<void>(device.getTemperatureNoexcept());
    return 0;
}
