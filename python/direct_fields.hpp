// Field access for the value classes without pybind11's generic dispatch.
//
// pybind11 serves a read-write field through a property whose getter goes
// through its dispatcher (argument tuple, overload matching) and, for a
// record-valued field, looks the child's type up by name on every access.
// These install C-level descriptors instead: a float field reads and writes
// the member directly, and a record field hands out a view of the member
// (through a type looked up once) that keeps its parent alive, exactly as
// the property did.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tarsio::python {

namespace detail {

using Assign = int (*)(void* member, PyObject* value);

struct FieldSlot {
    std::ptrdiff_t offset;
    const pybind11::detail::type_info* record;  // null for a float field
    Assign assign;
};

void install(pybind11::handle cls, const char* name, FieldSlot slot);

template <typename Owner, typename Member>
std::ptrdiff_t offset_of(Member Owner::*member) {
    static const Owner probe{};
    return reinterpret_cast<const char*>(&(probe.*member)) - reinterpret_cast<const char*>(&probe);
}

template <typename Record>
int assign_record(void* member, PyObject* value) {
    try {
        *static_cast<Record*>(member) = pybind11::handle(value).cast<Record>();
        return 0;
    } catch (const pybind11::cast_error&) {
        PyErr_Format(PyExc_TypeError, "a %s is required, not %s", pybind11::type_id<Record>().c_str(),
                     Py_TYPE(value)->tp_name);
        return -1;
    }
}

int assign_float(void* member, PyObject* value);

}  // namespace detail

template <typename Owner>
void direct_float_field(pybind11::class_<Owner>& cls, const char* name, float Owner::*member) {
    detail::install(cls, name, {detail::offset_of(member), nullptr, detail::assign_float});
}

// Record must already be bound.
template <typename Owner, typename Record>
void direct_record_field(pybind11::class_<Owner>& cls, const char* name, Record Owner::*member) {
    const auto* record = pybind11::detail::get_type_info(typeid(Record), true);
    detail::install(cls, name, {detail::offset_of(member), record, detail::assign_record<Record>});
}

}  // namespace tarsio::python
