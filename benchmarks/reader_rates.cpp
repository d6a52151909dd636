// The polling reader at a fixed rate, as a program runs it: the rate
// achieved, the process's CPU time per delivered sample and how far the
// intervals between deliveries stray from the period. Through the emulated
// i2c-dev node, on the real clock.
//   reader_rates SECONDS RATE...   one JSON object per rate and pacing on standard output
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "i2c_emulation.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"

namespace {

// A chip that keeps no trace, so a long run stays flat in time and memory.
std::shared_ptr<tarsio::sim::Chip> quiet_chip() {
    auto chip = std::make_shared<tarsio::sim::Chip>();
    chip->set_tracing(false);
    return chip;
}

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) std::abort();
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

void measure(tarsio::BNO055& device, double rate, double seconds, tarsio::Pacing pacing) {
    std::vector<Clock::time_point> arrivals;
    arrivals.reserve(static_cast<std::size_t>(rate * seconds * 2) + 16);
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    const auto arrived = [&](const tarsio::BNO055::AllData&) { arrivals.push_back(Clock::now()); };
    if (!device.startAsyncReading(rate, arrived, pacing)) {
        std::abort();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    device.stopAsyncReading();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;

    std::vector<double> jitter;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const double interval = std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count();
        jitter.push_back(std::fabs(interval - 1e6 / rate));
    }
    const double samples = static_cast<double>(arrivals.size());
    std::printf("{\"side\": \"C++\", \"pacing\": \"%s\", \"rate_hz\": %g, \"samples\": %zu, \"achieved_hz\": %.2f, "
                "\"cpu_us_per_sample\": %.2f, \"jitter_us\": {\"median\": %.1f, \"p99\": %.1f, \"max\": %.1f}}\n",
                pacing == tarsio::Pacing::Rate ? "rate" : "delay", rate, arrivals.size(), samples / elapsed, samples > 0 ? cpu * 1e6 / samples : 0.0,
                percentile(jitter, 0.5), percentile(jitter, 0.99), percentile(jitter, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: reader_rates SECONDS RATE...\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    constexpr const char* node = "/dev/i2c-tarsio-rates";
    tarsio::test::i2c_emulation::attach(node, 0x28, quiet_chip());
    tarsio::BNO055 device(0x28, node);
    device.setLogger([](tarsio::LogLevel, std::string_view) {});
    if (!device.begin(tarsio::OpMode::NDOF)) return 1;
    for (int i = 2; i < argc; ++i) {
        for (const auto pacing : {tarsio::Pacing::Delay, tarsio::Pacing::Rate}) measure(device, std::atof(argv[i]), seconds, pacing);
    }
    return 0;
}
