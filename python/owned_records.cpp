#include "owned_records.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace tarsio::python::detail {

py::detail::instance* empty_owned_instance(const py::detail::type_info* record) {
    if (!record->simple_type || record->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs()) {
        throw std::logic_error("an owned record needs pybind11's simple layout and a one-pointer holder");
    }
    PyObject* object = record->type->tp_alloc(record->type, 0);  // zeroed: no holder yet, not registered
    if (object == nullptr) throw py::error_already_set();
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    instance->simple_layout = true;
    instance->owned = true;
    return instance;
}

}  // namespace tarsio::python::detail
