/* The simulated chip for C programs: a handle of the flat interface whose
 * bus is a simulated BNO055 on a desk (slow drift, consistent outputs,
 * calibration rising over about five seconds, real boot timing). Link with
 * tarsio_sim. */
#ifndef TARSIO_SIM_BNO055_SIM_H
#define TARSIO_SIM_BNO055_SIM_H

#include <stdint.h>

#include "tarsio/bno055.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A handle on a chip of its own; `seed` fixes the noise. bno055_destroy frees
 * both. Null on failure. */
bno055_handle bno055_create_simulated(uint32_t seed);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_SIM_BNO055_SIM_H */
