// tarsio.CalibrationCoach and the records of its progress.
#pragma once

#include <pybind11/pybind11.h>

namespace tarsio::python {

// The value classes it takes (AllData, RawSensorData, CalibrationStatus) must be bound first.
void bind_coach(pybind11::module_& m);

}  // namespace tarsio::python
