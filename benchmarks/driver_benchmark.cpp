// The driver's own cost per call, with Google Benchmark: over a transport
// that answers at once (locking, bookkeeping, decoding; no bus), and through
// the emulated i2c-dev node (the same plus the system calls a real bus makes,
// answered in-process by the simulated chip).
#include <benchmark/benchmark.h>

#include <memory>

#include "i2c_emulation.hpp"
#include "instant_transport.hpp"
#include "device/sample_checks.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/sim/chip.hpp"

namespace {

// A chip that keeps no trace, so a long run stays flat in time and memory.
std::shared_ptr<tarsio::sim::Chip> quiet_chip() {
    auto chip = std::make_shared<tarsio::sim::Chip>();
    chip->set_tracing(false);
    return chip;
}

constexpr const char* NODE = "/dev/i2c-tarsio-benchmark";

tarsio::BNO055& instant_device() {
    static tarsio::BNO055 device(std::make_unique<tarsio::test::InstantTransport>());
    return device;
}

tarsio::BNO055& i2c_device() {
    static tarsio::BNO055* device = [] {
        tarsio::test::i2c_emulation::attach(NODE, 0x28, quiet_chip());
        auto* d = new tarsio::BNO055(0x28, NODE);
        d->setLogger([](tarsio::LogLevel, std::string_view) {});
        if (!d->begin(tarsio::OpMode::NDOF)) std::abort();
        return d;
    }();
    return *device;
}

using DeviceOf = tarsio::BNO055& (*)();

template <typename Read>
void per_call(benchmark::State& state, DeviceOf device_of, Read read) {
    tarsio::BNO055& device = device_of();
    for (auto _ : state) {
        auto value = read(device);
        if (!value) state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(value);
    }
}

void all_data(benchmark::State& state, DeviceOf device) {
    per_call(state, device, [](tarsio::BNO055& d) { return d.getAllDataNoexcept(); });
}
void raw_burst(benchmark::State& state, DeviceOf device) {
    per_call(state, device, [](tarsio::BNO055& d) { return d.getRawSensorDataNoexcept(); });
}
void euler(benchmark::State& state, DeviceOf device) {
    per_call(state, device, [](tarsio::BNO055& d) { return d.getEulerAnglesNoexcept(); });
}
void quaternion(benchmark::State& state, DeviceOf device) {
    per_call(state, device, [](tarsio::BNO055& d) { return d.getQuaternionNoexcept(); });
}

void to_euler_degrees(benchmark::State& state) {
    tarsio::Quaternion q{0.9f, 0.1f, 0.3f, 0.2f};
    for (auto _ : state) {
        benchmark::DoNotOptimize(q);
        benchmark::DoNotOptimize(tarsio::toEulerDegrees(q));
    }
}

// The invariants alone, on the 45 bytes of one burst in a fusion mode: the
// part of all_data's cost they add.
void sample_checks(benchmark::State& state) {
    std::uint8_t burst[45];
    tarsio::test::InstantTransport bus;
    bus.readLen(0x08, burst, sizeof burst);
    for (auto _ : state) {
        benchmark::DoNotOptimize(burst);
        benchmark::DoNotOptimize(tarsio::sample_consistent(tarsio::OpMode::NDOF, 0x08, burst, sizeof burst));
    }
}

}  // namespace

BENCHMARK(sample_checks);
BENCHMARK_CAPTURE(all_data, instant, instant_device);
BENCHMARK_CAPTURE(raw_burst, instant, instant_device);
BENCHMARK_CAPTURE(euler, instant, instant_device);
BENCHMARK_CAPTURE(quaternion, instant, instant_device);
BENCHMARK_CAPTURE(all_data, i2c_dev, i2c_device);
BENCHMARK_CAPTURE(raw_burst, i2c_dev, i2c_device);
BENCHMARK_CAPTURE(euler, i2c_dev, i2c_device);
BENCHMARK_CAPTURE(quaternion, i2c_dev, i2c_device);
BENCHMARK(to_euler_degrees);

BENCHMARK_MAIN();
