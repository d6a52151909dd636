// Streams of batches: a reader's samples collected in a bounded ring by the
// driver's worker without the GIL, taken by Python as batches of records
// that numpy can wrap without a copy, and awaitable under asyncio through an
// eventfd the event loop watches.
#pragma once

#include <pybind11/pybind11.h>

#include "tarsio/bno055.hpp"

namespace tarsio::python {

// Binds tarsio.Stream and tarsio.Batch, and BNO055.stream; a started
// stream's device goes to `stops_at_exit`.
void bind_streams(pybind11::module_& m, pybind11::class_<BNO055>& device,
                  void (*stops_at_exit)(pybind11::handle device));

}  // namespace tarsio::python
