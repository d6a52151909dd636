// The chip's output registers as a sample: for register dumps, recordings
// of raw bytes, and the simulated chip's error-free values.
#pragma once

#include <cstdint>

#include "tarsio/bno055.hpp"
#include "tarsio/export.h"

namespace tarsio {

/// The sample that the 45 output registers from ACC_DATA (0x08) to TEMP
/// (0x34) hold, in the default units (UNIT_SEL 0), as a burst read of them
/// gives it.
TARSIO_API BNO055::AllData allDataOfOutputRegisters(const std::uint8_t* registers);

}  // namespace tarsio
