/*
 * Exposes the calibration coach and its two result types to Python through pybind11. Each result
 * type has a pair of functions that flatten it to a plain tuple and rebuild it from one, and
 * bind_coach hands both pairs to bind_value. The tuples are positional, so the writing and reading
 * functions of a pair must change together. Small getters turn enums, optionals and fixed arrays
 * into strings, None, dicts and lists. Python feeds samples to update and gets each result from
 * progress as a separate value.
 */
#include "coach.hpp"

#include <pybind11/stl.h>

#include <cstdio>
#include <string>

#include "tarsio/calibration_coach.hpp"
#include "value_class.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarsio::python {
namespace {

// The loop index serves both as the Face value and as the position in p.faces, so the enumerators
// must stay numbered 0 to 5 in the order the array uses.
py::dict faces_of(const CoachProgress& p) {
    py::dict faces;
    for (int i = 0; i < 6; ++i) faces[faceName(static_cast<Face>(i))] = p.faces[static_cast<std::size_t>(i)];
    return faces;
}

// Both branches are wrapped in py::object because py::str and py::none share no type the
// conditional could pick by itself.
py::object current_face_of(const CoachProgress& p) {
    return p.current_face ? py::object(py::str(faceName(*p.current_face))) : py::object(py::none());
}

// snprintf cuts the text at 159 characters and still terminates it, so huge values shorten the
// output rather than overrun the buffer.
std::string fit_repr(const FieldFit& f) {
    char text[160];
    std::snprintf(text, sizeof text, "<FieldFit center=(%.2f,%.2f,%.2f) radius=%.2f rms=%.2f>", f.center.x,
                  f.center.y, f.center.z, f.radius, f.rms);
    return text;
}

// Only the fixed-size part goes through the buffer; the advice has no length limit and is joined
// as a std::string. With three faces done and a coverage of 0.456 the text holds "faces=3/6
// mag_coverage=0.46".
std::string progress_repr(const CoachProgress& p) {
    int done = 0;
    for (const bool face : p.faces) done += face ? 1 : 0;
    char text[96];
    std::snprintf(text, sizeof text, "still=%s faces=%d/6 mag_coverage=%.2f disturbed=%s", p.still ? "True" : "False",
                  done, p.mag_coverage, p.disturbed ? "True" : "False");
    return std::string("<CoachProgress ") + text + " advice='" + p.advice + "'>";
}

py::tuple fit_state(const FieldFit& f) { return py::make_tuple(f.center.x, f.center.y, f.center.z, f.radius, f.rms); }
// Reads the five slots in the order fit_state writes them. A missing slot or one of the wrong type
// throws instead of leaving a default behind.
FieldFit fit_of(const py::tuple& t) {
    return FieldFit{Vector3{t[0].cast<float>(), t[1].cast<float>(), t[2].cast<float>()}, t[3].cast<float>(),
                    t[4].cast<float>()};
}

// Ten slots, in the order progress_of reads them. The face travels as its number and the fit as a
// nested tuple, with None for an empty optional. The levels stay a CalibrationStatus object, so
// that class must be registered with pybind11 before a progress holding levels is converted.
py::tuple progress_state(const CoachProgress& p) {
    const py::object face = p.current_face ? py::cast(static_cast<int>(*p.current_face)) : py::none();
    const py::object fit = p.field_fit ? py::object(fit_state(*p.field_fit)) : py::none();
    const py::object levels = p.levels ? py::cast(*p.levels) : py::none();
    return py::make_tuple(p.still, p.still_seconds, p.faces, face, p.mag_coverage, p.mag_cells, fit, p.disturbed,
                          p.advice, levels);
}
CoachProgress progress_of(const py::tuple& t) {
    CoachProgress p;
    p.still = t[0].cast<bool>();
    p.still_seconds = t[1].cast<double>();
    // The array conversion accepts exactly six entries and throws for any other length, as the one
    // for mag_cells does for 80.
    p.faces = t[2].cast<std::array<bool, 6>>();
    if (!t[3].is_none()) {
        const int face = t[3].cast<int>();
        // Checked before the cast because Face is stored in eight bits: 256 would otherwise wrap
        // to 0 and pass for PlusX. Python sees the exception as a ValueError.
        if (face < 0 || face >= 6) {
            throw py::value_error("a face index from 0 to 5 is needed, not " + std::to_string(face));
        }
        p.current_face = static_cast<Face>(face);
    }
    p.mag_coverage = t[4].cast<double>();
    p.mag_cells = t[5].cast<std::array<bool, 80>>();
    if (!t[6].is_none()) p.field_fit = fit_of(t[6].cast<py::tuple>());
    p.disturbed = t[7].cast<bool>();
    p.advice = t[8].cast<std::string>();
    if (!t[9].is_none()) p.levels = t[9].cast<CalibrationStatus>();
    return p;
}

}  // namespace

void bind_coach(py::module_& m) {
    py::class_<FieldFit> field_fit(m, "FieldFit", "A sphere fitted to the magnetometer's samples, all in µT.");
    bind_value(field_fit, &fit_state, &fit_of);
    field_fit
        .def_property_readonly("center", [](const FieldFit& f) { return py::make_tuple(f.center.x, f.center.y, f.center.z); },
                               "The sphere's centre (x, y, z), µT: the hard-iron offset.")
        .def_readonly("radius", &FieldFit::radius, "The local field's strength, µT.")
        .def_readonly("rms", &FieldFit::rms, "RMS distance of the samples from the sphere, µT.")
        .def("__repr__", &fit_repr);

    py::class_<CoachProgress> progress(m, "CoachProgress", "The coach's view of a calibration at one moment.");
    bind_value(progress, &progress_state, &progress_of);
    progress
        .def_readonly("still", &CoachProgress::still, "Whether the gyroscope's 0.5 s means agree within 0.1 °/s.")
        .def_readonly("still_seconds", &CoachProgress::still_seconds, "How long the board has been still, s.")
        .def_property_readonly("faces", &faces_of,
                               "Each face ('+x', '-x', '+y', '-y', '+z', '-z': the axis pointing up) to whether it "
                               "was held still for 1.5 s.")
        .def_property_readonly("current_face", &current_face_of,
                               "The face held now (still, gravity within 20° of its axis), or None.")
        .def_readonly("mag_coverage", &CoachProgress::mag_coverage,
                      "Share of 80 equal-area directions the field was seen in, 0 to 1.")
        .def_property_readonly(
            "mag_cells",
            [](const CoachProgress& p) {
                // Gives the indices of the covered cells rather than 80 flags: with only cells 0
                // and 13 set the result is [0, 13], where 13 is band 1, sector 3. The list is
                // built anew on each read, so changing it in Python leaves the progress untouched.
                py::list covered;
                for (std::size_t i = 0; i < p.mag_cells.size(); ++i) {
                    if (p.mag_cells[i]) covered.append(i);
                }
                return covered;
            },
            "The directions the field was seen in, by cell: band × 10 + sector, 8 bands of equal height from the "
            "board's -z to +z, 10 sectors each round z from -x.")
        .def_readonly("field_fit", &CoachProgress::field_fit,
                      "The sphere fit (FieldFit), once 30 field samples 6° apart are in; else None.")
        .def_readonly("disturbed", &CoachProgress::disturbed,
                      "Whether the field left the fit's radius by 15 % or its inclination moved 10°.")
        .def_readonly("advice", &CoachProgress::advice, "The next step, one sentence.")
        .def_readonly("levels", &CoachProgress::levels,
                      "The chip's own levels (CalibrationStatus) when given, else None; its system level is the "
                      "chip's estimate derived from the other three.")
        .def("__repr__", &progress_repr);

    // Both update overloads share one Python name, and pybind11 picks between them by the type of
    // sample. The C++ overload taking three separate vectors is not bound.
    py::class_<CalibrationCoach>(m, "CalibrationCoach",
                                 "What calibrating the chip still needs, from its samples: pure computation, fed "
                                 "samples with their times (time.monotonic_ns(), or a stamped reader's).")
        .def(py::init<>())
        .def("update", py::overload_cast<std::int64_t, const BNO055::AllData&>(&CalibrationCoach::update),
             "time_ns"_a, "sample"_a, "One sample (AllData or RawSensorData) read at time_ns.")
        .def("update", py::overload_cast<std::int64_t, const BNO055::RawSensorData&>(&CalibrationCoach::update),
             "time_ns"_a, "sample"_a)
        .def("set_levels", &CalibrationCoach::setLevels, "levels"_a,
             "The chip's levels (get_calibration_status()), shown beside the coach's own.")
        .def("profile_restored", &CalibrationCoach::profileRestored,
             "A saved profile was just loaded: the magnetometer needs a little movement before it trusts it.")
        .def("progress", &CalibrationCoach::progress, "What is done and what is left: a CoachProgress.");
}

}  // namespace tarsio::python
