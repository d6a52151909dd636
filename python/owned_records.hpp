// Python objects of the value classes made straight from a C++ value.
//
// pybind11's cast of a returned value looks the type up, then enters the new
// object in its instance registry (a hash table) and takes it out again as
// the object goes; for a reading that is half the cost of the call. A value
// class's objects are never looked up by address, so these are made without
// the registry: a new object owning a copy of the value through the holder
// pybind11 would give it, which pybind11's own teardown then frees.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <memory>
#include <new>
#include <optional>

namespace tarsio::python {

namespace detail {

// A new, empty instance of `record`'s type with pybind11's simple layout.
pybind11::detail::instance* empty_owned_instance(const pybind11::detail::type_info* record);

}  // namespace detail

// Record must be bound with pybind11's default holder.
template <typename Record>
pybind11::object owned_record(const Record& value) {
    static const pybind11::detail::type_info* const record = pybind11::detail::get_type_info(typeid(Record), true);
    auto holder = std::make_unique<Record>(value);
    pybind11::detail::instance* object = detail::empty_owned_instance(record);
    object->simple_value_holder[0] = holder.get();
    new (&object->simple_value_holder[1]) std::unique_ptr<Record>(std::move(holder));
    object->simple_holder_constructed = true;
    return pybind11::reinterpret_steal<pybind11::object>(reinterpret_cast<PyObject*>(object));
}

// A reading that may have failed: None then. (Converting an object to
// typing::Optional would check it with PyObject_Type, which leaks a reference
// to its type each time, so the reference is handed over unchecked.)
template <typename Record>
pybind11::typing::Optional<Record> owned_record(const std::optional<Record>& value) {
    pybind11::object result = value ? owned_record(*value) : pybind11::none();
    return pybind11::reinterpret_steal<pybind11::typing::Optional<Record>>(result.release());
}

// A reading method served by CPython's own method call rather than pybind11's
// dispatcher (argument loaders, overload matching: some 900 instructions a
// call, a tenth of a burst read through the emulated node): `self` is
// checked by the method descriptor, the read runs without the GIL. Record
// must be bound before, `Owner` (bound as `cls`) be a pybind11 class.
namespace detail {

void* cpp_object(PyObject* self);  // null, with TypeError set, before __init__
void install_method(pybind11::handle cls, PyMethodDef* definition);

template <typename Owner, auto Read>
PyObject* call_reading(PyObject* self, PyObject*) {
    auto* owner = static_cast<Owner*>(cpp_object(self));
    if (owner == nullptr) return nullptr;
    decltype((owner->*Read)()) value;
    Py_BEGIN_ALLOW_THREADS
    value = (owner->*Read)();
    Py_END_ALLOW_THREADS
    try {
        return owned_record(value).release().ptr();
    } catch (pybind11::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

}  // namespace detail

// The previous sample's object, refilled in place with `value` when nothing
// else holds it (no reference, field view or weak reference), so that a
// reader whose callback keeps nothing makes no object per sample; otherwise
// a new object, kept in `previous` for the next sample.
template <typename Record>
pybind11::object refilled_record(pybind11::object& previous, const Record& value) {
    if (previous && Py_REFCNT(previous.ptr()) == 1 &&
        reinterpret_cast<pybind11::detail::instance*>(previous.ptr())->weakrefs == nullptr) {
        *static_cast<Record*>(detail::cpp_object(previous.ptr())) = value;
    } else {
        previous = owned_record(value);
    }
    return previous;
}

// `signature_and_doc` as CPython takes it: "name($self, /)\n--\n\ndocstring".
template <typename Owner, auto Read>
void fast_reading_method(pybind11::class_<Owner>& cls, const char* name, const char* signature_and_doc) {
    // Lives as long as the type, that is until the interpreter ends.
    auto* definition = new PyMethodDef{name, &detail::call_reading<Owner, Read>, METH_NOARGS, signature_and_doc};
    detail::install_method(cls, definition);
}

}  // namespace tarsio::python
