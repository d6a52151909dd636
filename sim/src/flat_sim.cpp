// bno055_create_simulated: a flat-interface handle on a chip on a desk, with its board's own sensor errors.
#include "tarsio/sim/bno055_sim.h"

#include <memory>
#include <new>

#include "tarsio/bno055.hpp"
#include "tarsio/sim/motions.hpp"
#include "tarsio/sim/transport.hpp"

extern "C" bno055_handle bno055_create_simulated(uint32_t seed) {
    try {
        auto transport = std::make_unique<tarsio::sim::ChipTransport>(tarsio::sim::simulated_board("desk", seed));
        // A flat handle is a driver object, as bno055_create_i2c makes it.
        return reinterpret_cast<bno055_handle>(new tarsio::BNO055(std::move(transport)));
    } catch (const std::exception&) {
        return nullptr;
    }
}
