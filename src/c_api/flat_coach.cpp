// The calibration coach's bno055_coach_ functions.
#include <new>
#include <string>

#include "tarsio/bno055.h"
#include "tarsio/calibration_coach.hpp"

struct bno055_coach {
    tarsio::CalibrationCoach coach;
    std::string advice;  // backs the progress's advice pointer
};

namespace {

tarsio::Vector3 from_c(const bno055_vector3& v) { return {v.x, v.y, v.z}; }

}  // namespace

extern "C" {

// A failed allocation of the handle comes back as null instead of an exception crossing into C;
// destroying a null handle does nothing.
bno055_coach_handle bno055_coach_create(void) { return new (std::nothrow) bno055_coach; }

void bno055_coach_destroy(bno055_coach_handle coach) { delete coach; }

void bno055_coach_update(bno055_coach_handle coach, int64_t time_ns, const bno055_raw_sensor_data* sample) {
    if (coach == nullptr || sample == nullptr) return;
    coach->coach.update(time_ns, from_c(sample->accel), from_c(sample->gyro), from_c(sample->mag));
}

void bno055_coach_set_levels(bno055_coach_handle coach, const bno055_calibration_status* levels) {
    if (coach == nullptr || levels == nullptr) return;
    // Filled by position, so the order sys, gyro, accel, mag must stay as it is.
    coach->coach.setLevels({levels->sys, levels->gyro, levels->accel, levels->mag});
}

bool bno055_coach_get_progress(bno055_coach_handle coach, bno055_coach_progress* out) {
    if (coach == nullptr || out == nullptr) return false;
    const tarsio::CoachProgress p = coach->coach.progress();
    // p ends with this call, so the text is kept in the handle. The pointer handed out below holds
    // until the next bno055_coach_get_progress on the same handle, which overwrites the string, or
    // until the handle is destroyed.
    coach->advice = p.advice;
    *out = bno055_coach_progress{};
    out->still = p.still;
    out->still_seconds = p.still_seconds;
    for (int i = 0; i < 6; ++i) out->faces[i] = p.faces[static_cast<std::size_t>(i)];
    // -1 tells a C caller that the optional is empty.
    out->current_face = p.current_face ? static_cast<int>(*p.current_face) : -1;
    out->mag_coverage = p.mag_coverage;
    // Without a fit, has_field_fit stays false and the centre, radius and rms stay zero from the
    // reset above, so callers must check the flag first.
    if (p.field_fit) {
        out->has_field_fit = true;
        out->field_center = {p.field_fit->center.x, p.field_fit->center.y, p.field_fit->center.z};
        out->field_radius = p.field_fit->radius;
        out->field_rms = p.field_fit->rms;
    }
    out->disturbed = p.disturbed;
    out->advice = coach->advice.c_str();
    return true;
}

}  // extern "C"
