// The library's ROS 2 mapping for Python's producers (tarsio record, tarsio
// foxglove): messages as the dicts mcap_ros2 and Foxglove serialise.
#pragma once

#include <pybind11/pybind11.h>

namespace tarsio::python {

// Binds tarsio.Ros2Messages.
void bind_ros2_messages(pybind11::module_& m);

}  // namespace tarsio::python
