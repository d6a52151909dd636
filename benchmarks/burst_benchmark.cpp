// Cost of the driver's own work per sample: a 45-byte burst and a single
// reading over a caller transport that answers at once, so the numbers show
// locking, retries bookkeeping and decoding, not a bus.
#include <chrono>
#include <cstdio>
#include <memory>

#include "instant_transport.hpp"
#include "tarsio/bno055.hpp"

namespace {

template <typename Read>
double nanoseconds_per_call(Read read, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) read();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / calls;
}

}  // namespace

int main() {
    tarsio::BNO055 device(std::make_unique<tarsio::test::InstantTransport>());
    constexpr int calls = 1000000;
    volatile float sink = 0.0f;
    const double burst = nanoseconds_per_call([&] { sink = device.getAllDataNoexcept()->gravity.z; }, calls);
    const double single = nanoseconds_per_call([&] { sink = device.getEulerAnglesNoexcept()->z; }, calls);
    const double euler = nanoseconds_per_call(
        [&] { sink = tarsio::toEulerDegrees(tarsio::Quaternion{0.9f, 0.1f, 0.3f, 0.2f}).z; }, calls);
    std::printf("full burst read and decode: %8.1f ns\n", burst);
    std::printf("single vector read:         %8.1f ns\n", single);
    std::printf("quaternion to degrees:      %8.1f ns\n", euler);
    return 0;
}
