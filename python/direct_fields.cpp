#include "direct_fields.hpp"

namespace py = pybind11;

namespace tarsio::python::detail {
namespace {

// The C++ object behind `self`; the descriptor has checked its type already.
char* object_of(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    void* value = instance->get_value_and_holder(nullptr, false).value_ptr();
    if (value == nullptr) PyErr_SetString(PyExc_TypeError, "the object was not initialised by its __init__");
    return static_cast<char*>(value);
}

PyObject* get(PyObject* self, void* closure) {
    const auto& slot = *static_cast<const FieldSlot*>(closure);
    char* owner = object_of(self);
    if (owner == nullptr) return nullptr;
    void* member = owner + slot.offset;
    if (slot.record == nullptr) return PyFloat_FromDouble(static_cast<double>(*static_cast<float*>(member)));
    try {
        return py::detail::type_caster_generic::cast(member, py::return_value_policy::reference_internal, self,
                                                     slot.record, nullptr, nullptr)
            .ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

int set(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "fields cannot be deleted");
        return -1;
    }
    const auto& slot = *static_cast<const FieldSlot*>(closure);
    char* owner = object_of(self);
    if (owner == nullptr) return -1;
    return slot.assign(owner + slot.offset, value);
}

}  // namespace

int assign_float(void* member, PyObject* value) {
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return -1;
    *static_cast<float*>(member) = static_cast<float>(number);
    return 0;
}

// The definitions live as long as the type, that is until the interpreter ends.
void install(py::handle cls, const char* name, FieldSlot slot) {
    auto* definition = new PyGetSetDef{name, get, set, nullptr, new FieldSlot(slot)};
    py::object descriptor =
        py::reinterpret_steal<py::object>(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), definition));
    if (!descriptor) throw py::error_already_set();
    py::setattr(cls, name, descriptor);
}

}  // namespace tarsio::python::detail
