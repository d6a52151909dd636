// Value classes compare field by field and pickle (and so copy) as a tuple
// of their fields: `fields` makes the tuple, `make` the record from one.
#pragma once

#include <pybind11/pybind11.h>

namespace tarsio::python {

template <typename Record, typename Fields, typename Make>
void bind_value(pybind11::class_<Record>& cls, Fields fields, Make make) {
    cls.def(
           "__eq__", [fields](const Record& a, const Record& b) { return fields(a).equal(fields(b)); },
           pybind11::is_operator())
        .def(pybind11::pickle([fields](const Record& r) { return fields(r); },
                              [make](const pybind11::tuple& state) { return make(state); }));
}

}  // namespace tarsio::python
