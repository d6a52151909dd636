// Readings and bursts allocate no heap memory on their success path, so the
// periodic workers do not touch the allocator once per sample.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "instant_transport.hpp"
#include "tarsio/bno055.hpp"

namespace {

std::atomic<long> allocations{0};

TEST(Allocation, ReadingsAndBurstsUseNoHeapMemory) {
    tarsio::BNO055 device(std::make_unique<tarsio::test::InstantTransport>());
    ASSERT_TRUE(device.getAllDataNoexcept().has_value());  // opens the bus
    const long before = allocations.load();
    float sink = 0.0f;
    for (int i = 0; i < 100; ++i) {
        sink += device.getAllDataNoexcept()->accel.x;
        sink += device.getRawSensorDataNoexcept()->gyro.z;
        sink += device.getQuaternionNoexcept()->w;
        sink += static_cast<float>(*device.getTemperatureNoexcept());
        sink += tarsio::toEulerDegrees(device.getQuaternionOrDefault()).z;
    }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_NE(sink, 0.0f);
}

}  // namespace

// Counts every allocation of the test program.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
