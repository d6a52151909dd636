#include "direct_fields.hpp"

#include <stdexcept>
#include <utility>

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

// The tp_dealloc pybind11 gives its instances, which every instance but a view still takes.
destructor pybind_dealloc = nullptr;

// A view is an instance that owns nothing and whose unused holder slot holds
// its parent; every other instance has that slot zero (or a holder in it).
PyObject*& parent_slot(py::detail::instance* view) { return reinterpret_cast<PyObject*&>(view->simple_value_holder[1]); }

bool is_view(const py::detail::instance* object) {
    return object->simple_layout && !object->owned && !object->simple_holder_constructed &&
           object->simple_value_holder[1] != nullptr;
}

// A view owns no value, holder or registry entry, so it goes without
// pybind11's teardown (which looks the type up again): its weak references,
// its memory, then its parent, which it pointed into.
void release_view(PyObject* self, py::detail::instance* view) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject* parent = std::exchange(parent_slot(view), nullptr);
    if (view->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    type->tp_free(self);
    Py_DECREF(type);
    Py_DECREF(parent);
}

void dealloc_view_or_instance(PyObject* self) {
    auto* object = reinterpret_cast<py::detail::instance*>(self);
    if (is_view(object)) {
        release_view(self, object);
    } else {
        pybind_dealloc(self);
    }
}

// A view of `member` inside `parent`, as a new instance of the record's type,
// laid out as pybind11 lays out a simple instance that does not own its value
// (tp_alloc zeroes the rest: no holder, not registered, no weak references).
PyObject* view_of(void* member, PyObject* parent, const py::detail::type_info* record) {
    PyObject* view = record->type->tp_alloc(record->type, 0);
    if (view == nullptr) return nullptr;
    auto* object = reinterpret_cast<py::detail::instance*>(view);
    object->simple_layout = true;
    object->owned = false;
    object->simple_value_holder[0] = member;
    Py_INCREF(parent);
    parent_slot(object) = parent;
    return view;
}

PyObject* get(PyObject* self, void* closure) {
    const auto& slot = *static_cast<const FieldSlot*>(closure);
    char* owner = object_of(self);
    if (owner == nullptr) return nullptr;
    void* member = owner + slot.offset;
    if (slot.record == nullptr) return slot.read(member);
    return view_of(member, self, slot.record);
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

PyObject* read_float(const void* member) { return PyFloat_FromDouble(static_cast<double>(*static_cast<const float*>(member))); }

PyObject* read_int8(const void* member) { return PyLong_FromLong(*static_cast<const std::int8_t*>(member)); }

// As an int8_t argument takes it: an integer (or what has __index__) from -128 to 127.
int assign_int8(void* member, PyObject* value) {
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "an int from -128 to 127 is required, not %s", Py_TYPE(value)->tp_name);
        return -1;
    }
    const long number = PyLong_AsLong(value);
    if (number == -1 && PyErr_Occurred()) return -1;
    if (number < -128 || number > 127) {
        PyErr_Format(PyExc_TypeError, "an int from -128 to 127 is required, not %ld", number);
        return -1;
    }
    *static_cast<std::int8_t*>(member) = static_cast<std::int8_t>(number);
    return 0;
}

void serve_views_of(const py::detail::type_info* record) {
    PyTypeObject* type = record->type;
    if (type->tp_dealloc == dealloc_view_or_instance) return;
    if (!record->simple_type || record->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs() ||
        PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC) || type->tp_dictoffset != 0) {
        throw std::logic_error("a record with views needs pybind11's simple layout, a one-pointer holder and no __dict__");
    }
    pybind_dealloc = type->tp_dealloc;
    type->tp_dealloc = dealloc_view_or_instance;
}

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
