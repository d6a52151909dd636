/*
 * Gives the header's templates their untyped parts: a blank pybind11 instance for the caller to
 * fill, the C++ value behind a Python object, and a C method placed on a bound class.
 */
#include "owned_records.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace tarsio::python::detail {

py::detail::instance* empty_owned_instance(const py::detail::type_info* record) {
    // owned_record writes the value pointer and then the holder into the instance's inline slots,
    // so a bigger holder would run past them.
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

void* cpp_object(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    // The null type skips any type check: self must already be known to be the right class.
    void* value = instance->get_value_and_holder(nullptr, false).value_ptr();
    if (value == nullptr) PyErr_SetString(PyExc_TypeError, "the object was not initialised by its __init__");
    return value;
}

void install_method(py::handle cls, PyMethodDef* definition) {
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), definition));
    // The descriptor keeps the definition's pointer, so the definition must outlive the class.
    if (!method) throw py::error_already_set();
    py::setattr(cls, definition->ml_name, method);
}

}  // namespace tarsio::python::detail
