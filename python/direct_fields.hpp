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
#include <cstdint>

namespace tarsio::python {

namespace detail {

using Assign = int (*)(void* member, PyObject* value);
using Read = PyObject* (*)(const void* member);

struct FieldSlot {
    std::ptrdiff_t offset;
    const pybind11::detail::type_info* record;  // null for a scalar field
    Read read;                                  // a scalar field's value; null for a record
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
PyObject* read_float(const void* member);
int assign_int8(void* member, PyObject* value);
PyObject* read_int8(const void* member);

// Views of a record inside its parent are made without pybind11's instance
// registry and keep-alive table: the view holds its parent in the holder slot
// it never uses as a view, and releases it as it goes. Done once per record type.
void serve_views_of(const pybind11::detail::type_info* record);

}  // namespace detail

template <typename Owner>
void direct_float_field(pybind11::class_<Owner>& cls, const char* name, float Owner::*member) {
    detail::install(cls, name, {detail::offset_of(member), nullptr, detail::read_float, detail::assign_float});
}

template <typename Owner>
void direct_int8_field(pybind11::class_<Owner>& cls, const char* name, std::int8_t Owner::*member) {
    detail::install(cls, name, {detail::offset_of(member), nullptr, detail::read_int8, detail::assign_int8});
}

// Record must already be bound.
template <typename Owner, typename Record>
void direct_record_field(pybind11::class_<Owner>& cls, const char* name, Record Owner::*member) {
    const auto* record = pybind11::detail::get_type_info(typeid(Record), true);
    detail::serve_views_of(record);
    detail::install(cls, name, {detail::offset_of(member), record, nullptr, detail::assign_record<Record>});
}

}  // namespace tarsio::python
