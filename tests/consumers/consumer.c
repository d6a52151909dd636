/* Brings up a simulated chip through the installed flat C interface, with a
 * logger, and checks that a reading comes back. */
#include <stdio.h>

#include "tarsio/bno055.h"
#include "tarsio/sim/bno055_sim.h"

static void count_message(int level, const char* message, void* user) {
    (void)level;
    (void)message;
    ++*(int*)user;
}

int main(void) {
    int messages = 0;
    bno055_handle imu = bno055_create_simulated(1);
    if (imu == NULL) return 1;
    bno055_set_logger(imu, count_message, &messages);
    bno055_quaternion q;
    const int ok = bno055_begin(imu, BNO055_MODE_NDOF) && bno055_get_quaternion(imu, &q);
    if (ok) {
        const bno055_vector3 e = bno055_to_euler_degrees(&q);
        printf("C consumer: heading %.1f degrees, %d driver messages\n", e.z, messages);
    }
    bno055_destroy(imu);
    return ok ? 0 : 1;
}
