// Readings and bursts allocate no heap memory on their success path, so the
// periodic workers do not touch the allocator once per sample.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tarsio/bno055.hpp"

namespace {

std::atomic<long> allocations{0};

// A transport that answers every read with the same bytes and allocates nothing.
class FixedBytes : public tarsio::Transport {
public:
    bool open() override { return true; }
    void close() override {}
    bool write8(std::uint8_t, std::uint8_t) override { return true; }
    bool writeLen(std::uint8_t, const std::uint8_t*, std::uint8_t) override { return true; }
    bool read8(std::uint8_t, std::uint8_t& value) override {
        value = 0x2A;
        return true;
    }
    bool readLen(std::uint8_t, std::uint8_t* buffer, std::uint8_t len) override {
        for (std::uint8_t i = 0; i < len; ++i) buffer[i] = static_cast<std::uint8_t>(i);
        return true;
    }
};

TEST(Allocation, ReadingsAndBurstsUseNoHeapMemory) {
    tarsio::BNO055 device(std::make_unique<FixedBytes>());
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
