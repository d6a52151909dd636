// The extension module tarsio: conversion and failure policy over the driver.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "coach.hpp"
#include "direct_fields.hpp"
#include "owned_records.hpp"
#include "ros2_messages.hpp"
#include "stream.hpp"
#include "shared_options.hpp"
#include "thread_gil.hpp"
#include "value_class.hpp"
#include "tarsio/bno055.hpp"
#include "tarsio/folding_logger.hpp"
#include "tarsio/output_registers.hpp"
#include "tarsio/sim/desk_motion.hpp"
#include "tarsio/sim/motions.hpp"
#include "tarsio/sim/hand_motion.hpp"
#include "tarsio/sim/recording_file.hpp"
#include "tarsio/sim/replay_motion.hpp"
#include "tarsio/sim/transport.hpp"

namespace py = pybind11;
using namespace py::literals;
using tarsio::BNO055;

namespace {

// snprintf stops at the 64-byte buffer and still ends the text with a NUL, so longer output would
// be cut rather than overrun. With "%f" the largest float takes 39 digits, a point and 6 decimals,
// 47 characters with a sign, so f() below fits whole.
std::string printf_text(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Fixed notation with six decimals for the reprs: 0.5 gives "0.500000", and a magnitude below
// 0.0000005 shows as zero. The repr is for reading; comparison and pickling go through the state
// tuples given to bind_value.
std::string f(float value) { return printf_text("%f", static_cast<double>(value)); }
std::string d(int value) { return std::to_string(value); }
std::string u(std::uint32_t value) { return std::to_string(value); }
// The short form of a vector inside a larger record's repr, without names or spaces: a board at
// rest may show accel=(0.000000,0.000000,9.810000).
std::string components(const tarsio::Vector3& v) { return "(" + f(v.x) + "," + f(v.y) + "," + f(v.z) + ")"; }

// Paths are taken whole, as open() takes them: an embedded NUL would name
// another file.
std::string_view whole_path(std::string_view path) {
    // Some callers run this under a released GIL. That works because py::value_error is a plain
    // C++ exception holding text; pybind11 turns it into a Python ValueError after the call guard
    // has taken the GIL back. The view handed back still points into the caller's argument, so it
    // is good for the duration of the call.
    if (path.find('\0') != std::string_view::npos) throw py::value_error("embedded null byte");
    return path;
}

// One strong reference to a Python callable, shared by the copies of a driver
// callback. Whichever thread drops the last copy, the reference goes with the
// GIL held.
class CallbackHolder {
public:
    explicit CallbackHolder(py::object callable) : callable_(std::move(callable)) {}
    ~CallbackHolder() {
        // The acquire nests, so this also works when the last copy goes on a Python thread that
        // already holds the GIL.
        py::gil_scoped_acquire gil;
        // The members are emptied here by hand because their own destructors run after this body,
        // when the guard has already let the GIL go; a reference dropped there would change a
        // count without the lock. A new py::object member needs the same line.
        callable_ = py::object();
        previous_all_data_ = py::object();
        previous_raw_data_ = py::object();
    }
    // Copying would add references to Python objects on whatever thread copies a callback, with or
    // without the GIL. The lambdas share one holder through a shared_ptr instead, whose own count
    // needs no GIL.
    CallbackHolder(const CallbackHolder&) = delete;
    CallbackHolder& operator=(const CallbackHolder&) = delete;

    // Runs on a driver thread (a reader's worker, or whichever logs): hands
    // the callable copies it may keep, through a vectorcall (no argument
    // tuple per call). What the callable raises comes back as
    // "Type: message"; the thread goes on.
    template <typename... Args>
    std::optional<std::string> call(const Args&... args) const {
        // Taken before the try block so that it is still held in the handlers, which call str() on
        // the exception, and while the argument objects and the result drop their references.
        const tarsio::python::ThreadGil gil;
        try {
            // These own the references for the length of the call, while the array below only
            // borrows their pointers, so they must stay alive until the vectorcall returns. A
            // stamped reader gives two elements, the time and the sample; an unstamped one gives a
            // single element.
            const std::array<py::object, sizeof...(Args)> values{python_value(args)...};
            std::array<PyObject*, sizeof...(Args)> arguments{};
            std::transform(values.begin(), values.end(), arguments.begin(), [](const py::object& value) { return value.ptr(); });
            // The vectorcall returns a new reference, which is stolen here and dropped at the end
            // of the block: what the callable returns is ignored. Null means that a Python error
            // is set, and error_already_set picks it up and clears it, so no error stays pending
            // on the driver thread.
            const auto result = py::reinterpret_steal<py::object>(
                PyObject_Vectorcall(callable_.ptr(), arguments.data(), arguments.size(), nullptr));
            if (!result) throw py::error_already_set();
        } catch (py::error_already_set& error) {
            // This handler has to come before the std::exception one, since error_already_set
            // derives from std::exception. A callable raising ValueError("bad") gives "ValueError:
            // bad". The result is a std::string, so the caller can carry it on after the GIL is
            // gone.
            return py::str(error.type().attr("__name__")).cast<std::string>() + ": " +
                   py::str(error.value()).cast<std::string>();
        } catch (const std::exception& error) {
            // A C++ exception, for instance from converting an argument, has no Python type to
            // name, so its text goes back alone.
            return std::string(error.what());
        }
        // An empty optional means that the callable returned normally. An exception with an empty
        // message still gives a non-empty failure, because the type's name and the colon are in
        // it.
        return std::nullopt;
    }

private:
    // A reader's sample as a record of its own, made without pybind11's
    // registry, or the previous sample's refilled; anything else as pybind11
    // casts it.
    template <typename Value>
    py::object python_value(const Value& value) const {
        // The choice is made at compile time from the argument's type. The two sample types go
        // through the slot kept for them, while a time stamp, a level name or a message becomes a
        // fresh int or str through py::cast.
        if constexpr (std::is_same_v<Value, BNO055::AllData>) {
            return tarsio::python::refilled_record(previous_all_data_, value);
        } else if constexpr (std::is_same_v<Value, BNO055::RawSensorData>) {
            return tarsio::python::refilled_record(previous_raw_data_, value);
        } else {
            return py::cast(value);
        }
    }

    py::object callable_;
    // Mutable because call() and python_value() are const and yet pass these to refilled_record
    // for refilling. They are touched with the GIL held, in call() and in the destructor, and need
    // no lock of their own.
    mutable py::object previous_all_data_;  // the last sample handed over
    mutable py::object previous_raw_data_;
};

// A reader's callback, called with the sample, or with (time_ns, sample)
// when stamped: what the callable raises is thrown on to the driver, which
// logs it and goes on.
template <typename Record>
BNO055::StampedCallback<Record> driver_callback(py::object callable, bool stamped) {
    // The holder sits behind a shared_ptr because it cannot be copied itself, while the lambda
    // returned here has to be copyable to be stored as a driver callback.
    auto holder = std::make_shared<CallbackHolder>(std::move(callable));
    return [holder, stamped](std::int64_t time_ns, const Record& record) {
        // The flag was fixed when the reader started, so one callback gets the same number of
        // arguments for its whole life: callable(time_ns, record) when stamped, callable(record)
        // otherwise.
        const std::optional<std::string> failure = stamped ? holder->call(time_ns, record) : holder->call(record);
        // Thrown after call() has returned, so the GIL is already released, and the exception
        // carries plain text and no Python object into the driver.
        if (failure) throw std::runtime_error(*failure);
    };
}

// The devices whose readers Python started, weakly held: at interpreter exit,
// before the interpreter stops handing its lock to other threads (a reader
// that asked for it then would be ended mid-callback), their readers stop.
py::object& devices_with_readers() {
    static py::object* set = nullptr;  // lives until the process ends: finalization may still reach it
    // Made on the first call, which needs the GIL since it imports a module. A WeakSet holds a
    // device once however many readers it starts, and a device the script drops is destroyed at
    // once instead of living on until exit.
    if (set == nullptr) set = new py::object(py::module_::import("weakref").attr("WeakSet")());
    return *set;
}

// Must run with the GIL held. start_with calls it after a successful start, and the module hands
// it to bind_streams as well, so that both register devices in the same set.
void stops_at_exit(py::handle device) { devices_with_readers().attr("add")(device); }

void stop_readers_at_exit() {
    // The copy into a list comes first because __exit__ releases the GIL while it closes the
    // device: another thread could then change the set during the iteration. The list also holds
    // strong references, so no device disappears before its turn. The three None arguments stand
    // for a with block left without an exception.
    for (const py::handle device : py::list(devices_with_readers())) device.attr("__exit__")(py::none(), py::none(), py::none());
}

// Start methods: wrap the callable with the GIL held, then release it for the
// driver call; a refused start drops the wrapper, which takes the GIL back.
// Something that cannot be called starts nothing.
template <typename Record, typename Start>
bool start_with(const BNO055& device, py::object callable, bool stamped, Start start) {
    // Refused the way the driver refuses a bad rate or path, with False and a reason in
    // last_error() instead of a TypeError. Passing 3 as the callback records "A reader's callback
    // must be callable, not int".
    if (!PyCallable_Check(callable.ptr())) {
        device.refuse(tarsio::ErrorCode::InvalidArgument,
                      "A reader's callback must be callable, not " +
                          py::str(py::type::of(callable).attr("__name__")).cast<std::string>());
        return false;
    }
    // Built while the GIL is held, since it takes over a reference to a Python object. From here
    // on the callable is owned by the callback alone.
    BNO055::StampedCallback<Record> callback = driver_callback<Record>(std::move(callable), stamped);
    bool started = false;
    {
        // A reader's thread needs the GIL to run its callback, so keeping it here while the driver
        // waits for such a thread would leave both waiting. The inner block ends the release
        // before the Python calls below.
        py::gil_scoped_release release;
        started = start(std::move(callback));
    }
    // The device already belongs to a Python object, so casting its address with the reference
    // policy finds that same object instead of making a second one. The weak set therefore follows
    // the object the script holds. A refused start registers nothing.
    if (started) stops_at_exit(py::cast(&device, py::return_value_policy::reference));
    return started;
}

// The names are those of Python's logging module, which log_to_logging relies on to find the
// number. level_named inverts this function by comparing against its results, so a level added
// here must also go into that list.
const char* level_name(tarsio::LogLevel level) {
    switch (level) {
        case tarsio::LogLevel::Debug: return "DEBUG";
        case tarsio::LogLevel::Info: return "INFO";
        case tarsio::LogLevel::Warning: return "WARNING";
        case tarsio::LogLevel::Error: return "ERROR";
    }
    // Reached for a value outside the four enumerators, which is then reported as an error. The
    // switch has no default label, so a compiler that checks switches can point out a level added
    // later.
    return "ERROR";
}

// Messages come from whichever thread the driver logs on; the callable runs
// with the GIL taken, and what it raises is discarded like a reader's.
tarsio::Logger python_logger(py::object callable) {
    // The same holder as for the readers, shared by the copies of the logger, so a logger dropped
    // on a driver thread gives up its callable with the GIL held.
    auto holder = std::make_shared<CallbackHolder>(std::move(callable));
    return [holder](tarsio::LogLevel level, std::string_view message) {
        static_cast<void>(holder->call(level_name(level), std::string(message)));  // a failing logger has no logger
    };
}

// tarsio.FoldingLogger: the library's folding of repeats in front of a Python
// logger; set_logger takes it as the device's own logger, without a round
// trip through Python for each message.
struct PythonFoldingLogger {
    // Shared by the Python object and the devices it is given to: set_logger passes this same
    // folder on, so tick() called from Python works on the folder the device logs to.
    std::shared_ptr<tarsio::FoldingLogger> folder;
};

std::optional<tarsio::LogLevel> level_named(const std::string& name) {
    // An exact match, capitals included: "WARNING" is found, while "warning" and "WARN" give an
    // empty optional, which the caller turns into a ValueError.
    for (const tarsio::LogLevel level : {tarsio::LogLevel::Debug, tarsio::LogLevel::Info, tarsio::LogLevel::Warning,
                                         tarsio::LogLevel::Error}) {
        if (name == level_name(level)) return level;
    }
    return std::nullopt;
}

void bind_folding_logger(py::module_& m) {
    py::class_<PythonFoldingLogger>(m, "FoldingLogger",
                                    "A logger that folds repeats, for a journal a fault should not flood: the first "
                                    "message of a kind goes to `downstream(level, message)`, then at most one a "
                                    "window saying how many more came ('… 412 more like this in the last 10 s: ...'), "
                                    "and once the kind stayed away for a window, one saying it ended. Give it to "
                                    "BNO055.set_logger; call tick() now and then (once a second) so that an end is "
                                    "told while nothing else is logged.")
        .def(py::init([](py::object downstream, double window) {
                 if (!PyCallable_Check(downstream.ptr())) throw py::type_error("downstream must be callable");
                 // Written as a negation so that NaN is refused too: NaN >= 0.001 is false, so its
                 // negation throws, whereas window < 0.001 would let NaN through to the integer
                 // conversion below.
                 if (!(window >= 0.001)) throw py::value_error("window must be at least 0.001 s (1 ms): a shorter one folds nothing");
                 // The window is capped at 1e9 s before it is scaled, so an infinite one becomes
                 // 1e12 ms, which fits the 64-bit count. The cast drops the fraction: 10.0 gives
                 // 10000 ms and 0.0015 gives 1 ms, and the check above keeps the count from
                 // falling to 0.
                 return PythonFoldingLogger{std::make_shared<tarsio::FoldingLogger>(
                     python_logger(std::move(downstream)),
                     std::chrono::milliseconds(static_cast<std::int64_t>(std::min(window, 1e9) * 1000.0)))};
             }),
             "downstream"_a, "window"_a = 10.0)
        .def(
            "__call__",
            [](const PythonFoldingLogger& f, const std::string& level, const std::string& message) {
                // The name is checked before the message reaches the folder, so an unknown level
                // raises ValueError and leaves the folding as it was.
                const std::optional<tarsio::LogLevel> named = level_named(level);
                if (!named) throw py::value_error("level must be 'DEBUG', 'INFO', 'WARNING' or 'ERROR'");
                (*f.folder)(*named, message);
            },
            "level"_a, "message"_a, "One message, as set_logger's callbacks take them.")
        .def("tick", [](const PythonFoldingLogger& f) { f.folder->tick(); },
             "Tell the ends and the windows that are due.");
}

// The ready adapter for set_logger: the message goes to logging.getLogger("tarsio").
void log_to_logging(const std::string& level, const std::string& message) {
    const py::object logging = py::module_::import("logging");
    // getLevelName works in both directions: for a known name it returns the number, for any other
    // text a string such as "Level NOTICE".
    const py::object number = logging.attr("getLevelName")(level);
    // Hence the type check: "WARNING" gives 30, while a name that logging does not know comes back
    // as a string and the message is logged at 40, the ERROR level, rather than lost.
    const int levelno = py::isinstance<py::int_>(number) ? number.cast<int>() : 40;
    // The message is passed without arguments, so logging does not apply % formatting to it, and a
    // message containing a percent sign goes out as it is.
    logging.attr("getLogger")("tarsio").attr("log")(levelno, message);
}

// Vector3 and Quaternion: float fields served directly, and the record as a
// sequence of them (unpacking, tuple(), numpy).
template <typename Record, std::size_t N>
void bind_float_record(py::class_<Record>& cls, const std::array<std::pair<const char*, float Record::*>, N>& fields) {
    // The descriptor's definition keeps the name pointer itself for as long as the type lives, so
    // the names in the table must be string literals or last equally long.
    for (const auto& [name, member] : fields) tarsio::python::direct_float_field(cls, name, member);
    // Python's index rules: with three fields, -1 becomes 2, while 3 and -4 (which becomes -1)
    // raise IndexError. The array is read with the checked result, so no index outside the record
    // reaches it.
    const auto index = [](py::ssize_t i) {
        const py::ssize_t n = static_cast<py::ssize_t>(N);
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw py::index_error("index out of range");
        return static_cast<std::size_t>(i);
    };
    cls.def("__len__", [](const Record&) { return N; })
        .def("__getitem__", [fields, index](const Record& r, py::ssize_t i) { return r.*fields[index(i)].second; },
             "i"_a)
        .def("__iter__", [fields](const Record& r) {
            // The values are copied into a tuple first, so an iteration in progress is not
            // affected by later writes to the record, and the iterator keeps the tuple alive, not
            // the record.
            py::tuple items(N);
            for (std::size_t i = 0; i < N; ++i) items[i] = py::float_(r.*fields[i].second);
            return py::iter(items);
        });
}

void bind_enumerations(py::module_& m) {
    py::enum_<tarsio::ErrorCode>(m, "ErrorCode", "Why an operation failed: LastError.code.")
        .value("NoError", tarsio::ErrorCode::NoError, "no failure since construction or clear_last_error()")
        .value("Closed", tarsio::ErrorCode::Closed, "the device was closed")
        .value("BusOpen", tarsio::ErrorCode::BusOpen, "the i2c-dev node or the serial port could not be opened")
        .value("BusAddress", tarsio::ErrorCode::BusAddress,
               "the I2C address could not be selected: not an I2C bus, or a kernel driver holds it")
        .value("Transfer", tarsio::ErrorCode::Transfer, "a transfer kept failing after its retries")
        .value("NotDetected", tarsio::ErrorCode::NotDetected, "no BNO055 answered")
        .value("NoBoot", tarsio::ErrorCode::NoBoot, "the chip did not come back from a reset")
        .value("InvalidArgument", tarsio::ErrorCode::InvalidArgument,
               "a mode, a rate, a path or a callback that cannot be used")
        .value("CalibrationFile", tarsio::ErrorCode::CalibrationFile,
               "a calibration file could not be opened, read or written, or holds no profile")
        .value("Gpio", tarsio::ErrorCode::Gpio, "a GPIO chip or line could not be found, requested or driven")
        .value("RejectedSample", tarsio::ErrorCode::RejectedSample,
               "a sample broke an invariant every genuine sample keeps, and was refused");
    py::enum_<tarsio::OpMode> op_mode(m, "OpMode");
    // pybind11 makes a Python str of the name during the call, so the temporary string may end
    // with the statement. Looping over OP_MODES gives a mode added to the library its Python
    // member without a change here.
    for (const tarsio::OpMode mode : tarsio::OP_MODES) op_mode.value(std::string(tarsio::modeName(mode)).c_str(), mode);
    // Also makes each mode an attribute of the module itself, beside OpMode's own members.
    op_mode.export_values();
    // Exported in this order, the module-level P0..P7 end up as AxisMapSign members.
    py::enum_<tarsio::AxisMapConfig>(m, "AxisMapConfig")
        .value("P0", tarsio::AxisMapConfig::P0)
        .value("P1", tarsio::AxisMapConfig::P1)
        .value("P2", tarsio::AxisMapConfig::P2)
        .value("P3", tarsio::AxisMapConfig::P3)
        .value("P4", tarsio::AxisMapConfig::P4)
        .value("P5", tarsio::AxisMapConfig::P5)
        .value("P6", tarsio::AxisMapConfig::P6)
        .value("P7", tarsio::AxisMapConfig::P7)
        .export_values();
    // It repeats the names P0 to P7, and the later export wins: tarsio.P1 is AxisMapSign.P1, and a
    // remap has to be spelt AxisMapConfig.P1. Swapping the two blocks would change what the short
    // names mean to scripts.
    py::enum_<tarsio::AxisMapSign>(m, "AxisMapSign")
        .value("P0", tarsio::AxisMapSign::P0)
        .value("P1", tarsio::AxisMapSign::P1)
        .value("P2", tarsio::AxisMapSign::P2)
        .value("P3", tarsio::AxisMapSign::P3)
        .value("P4", tarsio::AxisMapSign::P4)
        .value("P5", tarsio::AxisMapSign::P5)
        .value("P6", tarsio::AxisMapSign::P6)
        .value("P7", tarsio::AxisMapSign::P7)
        .export_values();
}

using tarsio::python::bind_value;

// The members are floats widened to Python's double, so a stored 0.1 reads 0.10000000149011612 in
// the dict and in JSON made from it.
py::dict vector_dict(const tarsio::Vector3& v) { return py::dict("x"_a = v.x, "y"_a = v.y, "z"_a = v.z); }

// Nested plain dicts of a sample, in the value classes' units, for JSON and pandas.
void bind_to_dict(py::class_<BNO055::RawSensorData>& raw, py::class_<BNO055::AllData>& all) {
    raw.def(
        "to_dict",
        [](const BNO055::RawSensorData& r) {
            // These dicts are copies: changing one does not change the record, unlike accel, mag
            // and gyro read as attributes, which are views into it.
            return py::dict("accel"_a = vector_dict(r.accel), "mag"_a = vector_dict(r.mag),
                            "gyro"_a = vector_dict(r.gyro));
        },
        "The sample as nested plain dicts: {'accel': {'x', 'y', 'z'} in m/s², 'mag' µT, 'gyro' rad/s}.");
    all.def(
        "to_dict",
        [](const BNO055::AllData& a) {
            const tarsio::Quaternion& q = a.quat;
            return py::dict("accel"_a = vector_dict(a.accel), "mag"_a = vector_dict(a.mag),
                            "gyro"_a = vector_dict(a.gyro), "euler"_a = vector_dict(a.euler),
                            "linear_accel"_a = vector_dict(a.linear_accel), "gravity"_a = vector_dict(a.gravity),
                            "quat"_a = py::dict("w"_a = q.w, "x"_a = q.x, "y"_a = q.y, "z"_a = q.z),
                            "temp"_a = static_cast<int>(a.temp));
        },
        "The sample as nested plain dicts, in the units of its fields: 'accel', 'linear_accel', 'gravity' "
        "m/s², 'mag' µT, 'gyro' rad/s, 'euler' radians (x roll, y pitch, z heading), each {'x', 'y', 'z'}; "
        "'quat' {'w', 'x', 'y', 'z'}; 'temp' °C.");
}

void bind_last_error(py::module_& m) {
    py::class_<tarsio::LastError> last_error(m, "LastError", "A device's last failure, from BNO055.last_error().");
    // The fields are read-only, unlike those of the other value classes bound here. Truth follows
    // the code alone, so "if device.last_error():" asks whether there is a failure, whatever its
    // errno or message.
    last_error
        .def_readonly("code", &tarsio::LastError::code, "an ErrorCode")
        .def_readonly("system_error", &tarsio::LastError::system_error,
                      "the errno value of the system call that failed, 0 when none did")
        .def_readonly("message", &tarsio::LastError::message, "the failure's message, as logged")
        .def("__bool__", [](const tarsio::LastError& e) { return e.code != tarsio::ErrorCode::NoError; })

        .def("__repr__", [](const tarsio::LastError& e) {
            // The errno part appears when it is not 0: a closed device may show <LastError Closed
            // 'the device is closed'>, and a failed system call adds errno=5 before the message.
            // Passing the message through repr() quotes it and escapes line breaks, so the text
            // stays on one line.
            return "<LastError " + py::str(py::cast(e.code).attr("name")).cast<std::string>() +
                   (e.system_error != 0 ? " errno=" + std::to_string(e.system_error) : std::string()) + " " +
                   py::repr(py::str(e.message)).cast<std::string>() + ">";
        });
    // The two functions must be inverses: the first lists the fields as a tuple, the second reads
    // them back by position. A field added to one has to be added to the other at the same place,
    // or equality and pickling would miss or misplace it. The code converts because ErrorCode is
    // bound earlier.
    bind_value(
        last_error, [](const tarsio::LastError& e) { return py::make_tuple(e.code, e.system_error, e.message); },
        [](const py::tuple& t) {
            return tarsio::LastError{t[0].cast<tarsio::ErrorCode>(), t[1].cast<int>(), t[2].cast<std::string>()};
        });
}

void bind_value_types(py::module_& m) {
    using tarsio::Vector3;
    using tarsio::Quaternion;
    using tarsio::CalibrationStatus;
    using tarsio::Diagnostics;
    // Vector3 and Quaternion are bound before the burst records because direct_record_field looks
    // up the type of the member's record at once, and that lookup throws for a class not yet
    // bound.
    py::class_<Vector3> vector3(m, "Vector3");
    vector3
        .def(py::init([](float x, float y, float z) { return Vector3{x, y, z}; }), "x"_a = 0.0f, "y"_a = 0.0f,
             "z"_a = 0.0f)
        .def("__repr__",
             [](const Vector3& v) { return "<Vector3 x=" + f(v.x) + " y=" + f(v.y) + " z=" + f(v.z) + ">"; });
    // The order of this table is the order of indexing and unpacking, v[0] being x, and its length
    // is what len() returns.
    bind_float_record<Vector3, 3>(vector3, {{{"x", &Vector3::x}, {"y", &Vector3::y}, {"z", &Vector3::z}}});
    // Kept as named functions because the burst records below build their own state from them, one
    // nested tuple for each vector.
    const auto vector_state = [](const Vector3& v) { return py::make_tuple(v.x, v.y, v.z); };
    const auto vector_of = [](const py::tuple& t) {
        return Vector3{t[0].cast<float>(), t[1].cast<float>(), t[2].cast<float>()};
    };
    bind_value(vector3, vector_state, vector_of);
    py::class_<Quaternion> quaternion(m, "Quaternion");
    // The default arguments give w = 1 and the rest 0, the quaternion of no rotation, so
    // Quaternion() is a valid unit quaternion, whereas Vector3() is all zeros.
    quaternion
        .def(py::init([](float w, float x, float y, float z) { return Quaternion{w, x, y, z}; }), "w"_a = 1.0f,
             "x"_a = 0.0f, "y"_a = 0.0f, "z"_a = 0.0f)
        .def("__repr__", [](const Quaternion& q) {
            return "<Quaternion w=" + f(q.w) + " x=" + f(q.x) + " y=" + f(q.y) + " z=" + f(q.z) + ">";
        });
    // w comes first here, in the state tuple and in the constructor: q[0] is w and q[3] is z. Code
    // that expects x, y, z, w has to reorder.
    bind_float_record<Quaternion, 4>(
        quaternion, {{{"w", &Quaternion::w}, {"x", &Quaternion::x}, {"y", &Quaternion::y}, {"z", &Quaternion::z}}});
    const auto quaternion_state = [](const Quaternion& q) { return py::make_tuple(q.w, q.x, q.y, q.z); };
    const auto quaternion_of = [](const py::tuple& t) {
        return Quaternion{t[0].cast<float>(), t[1].cast<float>(), t[2].cast<float>(), t[3].cast<float>()};
    };
    bind_value(quaternion, quaternion_state, quaternion_of);
    py::class_<CalibrationStatus> calibration(m, "CalibrationStatus");
    // These fields use pybind11's ordinary properties, not the direct descriptors. They are 8-bit
    // unsigned, so assigning 256 or -1 raises a TypeError.
    calibration
        .def_readwrite("sys", &CalibrationStatus::sys)
        .def_readwrite("gyro", &CalibrationStatus::gyro)
        .def_readwrite("accel", &CalibrationStatus::accel)
        .def_readwrite("mag", &CalibrationStatus::mag)
        .def("is_fully_calibrated", &CalibrationStatus::isFullyCalibrated)
        .def("__repr__", [](const CalibrationStatus& s) {
            return "<CalibrationStatus sys=" + d(s.sys) + " gyro=" + d(s.gyro) + " accel=" + d(s.accel) +
                   " mag=" + d(s.mag) + ">";
        });
    bind_value(
        calibration, [](const CalibrationStatus& c) { return py::make_tuple(c.sys, c.gyro, c.accel, c.mag); },
        [](const py::tuple& t) {
            return CalibrationStatus{t[0].cast<std::uint8_t>(), t[1].cast<std::uint8_t>(), t[2].cast<std::uint8_t>(),
                                     t[3].cast<std::uint8_t>()};
        });
    py::class_<Diagnostics> diagnostics(m, "Diagnostics");
    diagnostics
        .def_readwrite("write_failures", &Diagnostics::write_failures)
        .def_readwrite("read_failures", &Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &Diagnostics::reconnect_attempts)
        .def("__repr__", [](const Diagnostics& g) {
            return "<Diagnostics write_failures=" + u(g.write_failures) + " read_failures=" + u(g.read_failures) +
                   " reconnect_attempts=" + u(g.reconnect_attempts) + ">";
        });
    bind_value(
        diagnostics,
        [](const Diagnostics& g) { return py::make_tuple(g.write_failures, g.read_failures, g.reconnect_attempts); },
        [](const py::tuple& t) {
            return Diagnostics{t[0].cast<std::uint32_t>(), t[1].cast<std::uint32_t>(), t[2].cast<std::uint32_t>()};
        });
    // Record-valued fields are views into their parent, which they keep alive.
    using Raw = BNO055::RawSensorData;
    py::class_<Raw> raw(m, "RawSensorData");
    raw.def("__repr__", [](const BNO055::RawSensorData& r) {
            return "<RawSensorData accel=" + components(r.accel) + " mag=" + components(r.mag) +
                   " gyro=" + components(r.gyro) + ">";
        });
    using All = BNO055::AllData;
    py::class_<All> all(m, "AllData");
    all.def(py::init<>())
        .def("__repr__", [](const BNO055::AllData& a) {
            return "<AllData accel=" + components(a.accel) + " temp=" + d(a.temp) + ">";
        });
    // Reading such a field gives a view, so raw.accel.x = 1.0 writes into raw itself, and a kept
    // raw.accel holds the whole sample in memory. Assigning a field copies the value: later
    // changes to the assigned vector do not reach the record. The repeated calls for Vector3 are
    // harmless, as serve_views_of returns once its deallocator is in place.
    for (const auto& [name, member] : {std::pair{"accel", &Raw::accel}, {"mag", &Raw::mag}, {"gyro", &Raw::gyro}}) {
        tarsio::python::direct_record_field(raw, name, member);
    }
    for (const auto& [name, member] : {std::pair{"accel", &All::accel}, {"mag", &All::mag}, {"gyro", &All::gyro},
                                       {"euler", &All::euler}, {"linear_accel", &All::linear_accel},
                                       {"gravity", &All::gravity}}) {
        tarsio::python::direct_record_field(all, name, member);
    }
    // quat and temp have their own calls because their member types differ from Vector3, and the
    // pairs of the list above must all be of one type.
    tarsio::python::direct_record_field(all, "quat", &All::quat);
    // Takes an integer from -128 to 127 and raises TypeError for anything else, so 20.5 and 200
    // are both refused and the field keeps its value.
    tarsio::python::direct_int8_field(all, "temp", &All::temp);
    // The burst records compare and pickle as tuples of their vectors' components.
    bind_value(
        raw,
        [vector_state](const Raw& r) { return py::make_tuple(vector_state(r.accel), vector_state(r.mag), vector_state(r.gyro)); },
        [vector_of](const py::tuple& t) { return Raw{vector_of(t[0]), vector_of(t[1]), vector_of(t[2])}; });
    bind_value(
        all,
        [vector_state, quaternion_state](const All& a) {
            // Eight items: six vectors of three, the quaternion of four, then the temperature. The
            // positions are those read back below, t[0] to t[7]. Pickles depend on this order, so
            // moving an item changes what an older pickle means.
            return py::make_tuple(vector_state(a.accel), vector_state(a.mag), vector_state(a.gyro),
                                  vector_state(a.euler), vector_state(a.linear_accel), vector_state(a.gravity),
                                  quaternion_state(a.quat), a.temp);
        },
        [vector_of, quaternion_of](const py::tuple& t) {
            // Filled member by member, so the order of the tuple does not depend on the order in
            // which AllData declares its fields.
            All a;
            a.accel = vector_of(t[0]);
            a.mag = vector_of(t[1]);
            a.gyro = vector_of(t[2]);
            a.euler = vector_of(t[3]);
            a.linear_accel = vector_of(t[4]);
            a.gravity = vector_of(t[5]);
            a.quat = quaternion_of(t[6]);
            a.temp = t[7].cast<std::int8_t>();
            return a;
        });
    bind_to_dict(raw, all);
}

using Release = py::call_guard<py::gil_scoped_release>;

// A reading's method: the read without the GIL, the record made without
// pybind11's registry (owned_records.hpp), None when the read failed.
template <typename Record>
auto reading(std::optional<Record> (BNO055::*read)() noexcept) {
    // The member function pointer is captured by value, so one template serves all these readings
    // and each bound method carries its own pointer.
    return [read](BNO055& device) {
        std::optional<Record> value;
        {
            // Other Python threads run during the bus transfer. The block ends before
            // owned_record, which creates a Python object and so needs the GIL back; the value is
            // declared outside it to survive.
            py::gil_scoped_release release;
            value = (device.*read)();
        }
        return tarsio::python::owned_record(value);
    };
}

// The pacing keyword of the polling readers: "delay", the readers' own, or "rate".
tarsio::Pacing pacing_of(const std::string& name) {
    if (name == "delay") return tarsio::Pacing::Delay;
    if (name == "rate") return tarsio::Pacing::Rate;
    // A wrong word raises ValueError at the call, unlike a bad callback, which the start methods
    // answer with False.
    throw py::value_error("pacing must be 'delay' or 'rate', not '" + name + "'");
}

// Python has no use for the transfer trace, which a long run would grow
// without bound.
// The refusal's words may quote the file's own bytes (a column's name, a
// chunk's compression), which need not be UTF-8: those are replaced.
[[noreturn]] void raise_not_a_recording(const std::string& why) {
    // The class is looked up in the module when an error is raised, not kept in a global. It is
    // therefore the same class that a script catches, and it need not exist yet while the
    // functions that may raise it are being bound.
    const py::object not_a_recording = py::module_::import("tarsio").attr("NotARecording");
    // PyUnicode_DecodeUTF8 returns a new reference, which is stolen here. With "replace" a stray
    // byte 0xFF becomes U+FFFD instead of a UnicodeDecodeError that would hide the real refusal.
    const py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(why.data(), static_cast<Py_ssize_t>(why.size()), "replace"));
    if (!message) throw py::error_already_set();
    // Setting the error and then throwing error_already_set is how a Python exception leaves C++
    // code: the thrown object takes over the error just set.
    PyErr_SetObject(not_a_recording.ptr(), message.ptr());
    throw py::error_already_set();
}

// The samples of the recording at `path`, or NotARecording, or the OSError
// of a file that cannot be opened (FileNotFoundError for one not there).
std::vector<tarsio::sim::RecordedSample> recording_of(const std::string& path) {
    try {
        // Declared inside the try block on purpose: it is destroyed as the exception leaves the
        // block, so the GIL is held again when either handler below calls into Python.
        py::gil_scoped_release release;
        return tarsio::sim::read_recording(path);
    } catch (const tarsio::sim::NotARecording& refusal) {
        raise_not_a_recording(refusal.what());
    } catch (const std::system_error& error) {
        // PyErr_SetFromErrnoWithFilename reads errno, which may have changed since the failure, so
        // it is set again from the exception's code. Python picks the subclass from it: ENOENT
        // gives FileNotFoundError and EACCES gives PermissionError, with the path attached.
        errno = error.code().value();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
}

// (nanoseconds since the first sample, the 46 bytes behind it) for each.
py::list recording_samples(const std::string& path) {
    py::list samples;
    for (const tarsio::sim::RecordedSample& sample : recording_of(path)) {
        // The output bytes come first and the calibration status byte is appended last, at index
        // 45 of the 46. The std::string serves as a byte buffer, and py::bytes copies it by
        // length, so zero bytes inside it are kept.
        std::string block(sample.outputs.begin(), sample.outputs.end());
        block.push_back(static_cast<char>(sample.calib_stat));
        samples.append(py::make_tuple(static_cast<std::int64_t>(sample.at.count()), py::bytes(block)));
    }
    return samples;
}

// Returns the pointer it was given so that it can wrap the call that makes a chip. It dereferences
// the pointer at once, so a factory that may return null has to be checked first, as the
// SimulatedChip constructor does.
std::shared_ptr<tarsio::sim::Chip> untraced(std::shared_ptr<tarsio::sim::Chip> chip) {
    chip->set_tracing(false);
    return chip;
}

// Narrows the model's doubles to the floats of Vector3. The result is a value of its own, so
// writing to chip.sensor_errors().accel_offset.x from Python changes a copy and not the chip.
tarsio::Vector3 vector_of(const std::array<double, 3>& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

void bind_sensor_errors(py::module_& m) {
    using tarsio::sim::SensorErrors;
    py::class_<SensorErrors>(m, "SensorErrors",
                             "A simulated board's own sensor errors, along the board's axes (a model of their kind "
                             "and size, not the chip's data sheet): the outputs carry them less what the chip has "
                             "estimated of them.")
        .def_property_readonly("accel_offset", [](const SensorErrors& e) { return vector_of(e.accel_offset); },
                               "The accelerometer's offset, m/s².")
        .def_property_readonly("gyro_offset", [](const SensorErrors& e) { return vector_of(e.gyro_offset); },
                               "The gyroscope's zero-rate offset, °/s.")
        .def_property_readonly("mag_offset", [](const SensorErrors& e) { return vector_of(e.mag_offset); },
                               "The magnetometer's offset from the board's hard iron, µT.")
        .def("__repr__", [](const SensorErrors& e) {
            return "<SensorErrors accel_offset=" + components(vector_of(e.accel_offset)) +
                   " gyro_offset=" + components(vector_of(e.gyro_offset)) +
                   " mag_offset=" + components(vector_of(e.mag_offset)) + ">";
        });
}

void bind_simulated_chip(py::module_& m) {
    using tarsio::sim::Chip;
    // Bound before the chip so that the signature pybind11 writes into the docstring of
    // sensor_errors() names the Python class and not the C++ type.
    bind_sensor_errors(m);
    // Held by shared_ptr because a chip has several owners: the Python object and the transport of
    // a device made on it. A script can go on injecting faults through its SimulatedChip while the
    // device reads, and the chip lives until the last owner lets go.
    py::class_<Chip, std::shared_ptr<Chip>>(m, "SimulatedChip",
                                            "A simulated BNO055: its outputs follow a motion (a desk, a hand, the "
                                            "calibration routine, or a recording played back) and agree with one "
                                            "another, and its calibration levels follow what the motion does, as "
                                            "the real chip's do (a model: the chip's algorithm is not public). "
                                            "Reset and mode changes take the real chip's time (650 ms to boot).")
        .def(py::init([](std::uint32_t seed, const std::string& motion) {
                 std::shared_ptr<Chip> chip = tarsio::sim::simulated_board(motion, seed);
                 // A null pointer is how simulated_board answers an unknown motion. It becomes a
                 // ValueError quoting the word, as in "not 'walk'", and has to be caught before
                 // untraced() uses the pointer.
                 if (!chip) {
                     throw py::value_error("motion must be 'desk', 'hand' or 'calibration', not " +
                                           py::repr(py::str(motion)).cast<std::string>());
                 }
                 return untraced(std::move(chip));
             }),
             "seed"_a = 0, py::kw_only(), "motion"_a = "desk",
             "A chip of its own; seed fixes the sensor noise and the board's own sensor errors (see "
             "sensor_errors()). motion 'desk' lies on a desk (it calibrates the "
             "gyroscope alone), 'hand' is a board turned by hand through all three axes, a full turn about each "
             "every 20 s or so, 'calibration' goes through the calibration routine in about 25 s (still, the "
             "six faces, a slow figure eight) and reaches full calibration.")
        .def_static(
            "replaying",
            [](const std::string& path, bool loop) {
                // Outside the try block because recording_of already raises the Python errors for
                // a file that is missing or cannot be read as a recording.
                std::vector<tarsio::sim::RecordedSample> recorded = recording_of(path);
                try {
                    return untraced(tarsio::sim::chip_replaying(std::move(recorded), loop));
                } catch (const std::invalid_argument& error) {
                    // The file was read, but its samples cannot be replayed. That is reported as
                    // the same NotARecording, with the path put in front of the reason, so a
                    // script has one exception to handle for both.
                    raise_not_a_recording(path + ": " + error.what());
                }
            },
            "path"_a, "loop"_a = false,
            "A chip that replays a recording (tarsio record's MCAP file, whole or cut short, or tarsio stream's "
            "CSV, whose missing outputs read 0): its outputs take the recorded values at the recorded times, from "
            "the first sample on when they are first read; at the end it holds the last sample and "
            "motion_finished() turns true, or it starts over with loop=True. NotARecording (a ValueError) for a "
            "file that is no such recording; FileNotFoundError (an OSError) for one that is not there.")
        .def("sensor_errors", &Chip::sensor_errors,
             "The board's own sensor errors (SensorErrors), fixed by its seed; none for a replay.")
        .def(
            "truth",
            [](const Chip& chip) {
                // The error-free values are written as output registers and decoded again with the
                // library's own conversion. They thus pass through the registers' format and come
                // out in the units of AllData, and can be compared with a read field by field.
                return tarsio::allDataOfOutputRegisters(tarsio::sim::output_registers(chip.truth()).data());
            },
            "The AllData of the board's error-free values behind the outputs now, in every output whatever the "
            "mode, to set beside what the chip reads.")
        .def("peek", &Chip::peek, "page"_a, "register"_a,
             "The byte register `register` of page `page` holds, without bus traffic (configuration registers; "
             "the outputs are computed as they are read).")
        .def("fail_next", &Chip::fail_next, "transfers"_a, "The next `transfers` bus transfers fail.")
        .def("fail_register", &Chip::fail_register, "register"_a, "transfers"_a,
             "The next `transfers` transfers that start at register `register` fail.")
        .def("set_failure_rate", &Chip::set_failure_rate, "probability"_a, "seed"_a = 0,
             "Every transfer fails with `probability` (0 to 1), drawn from a generator seeded with `seed`.")
        .def("set_present", &Chip::set_present, "present"_a,
             "False: nothing answers on the bus, as with an unplugged chip.")
        .def("power_cycle", &Chip::power_cycle,
             "A brown-out: the chip forgets its configuration and boots again (650 ms).")
        .def("injected_faults", &Chip::injected_faults, "Transfers failed so far by the injected faults.")
        .def("set_msb_flip_rate", &Chip::set_msb_flip_rate, "probability"_a, "seed"_a = 0,
             "Every byte read comes back with bit 7 set with `probability` (0 to 1) while the transfer succeeds, "
             "as on an I2C controller that mishandles clock stretching; drawn from a generator seeded with `seed`.")
        .def("msb_flips", &Chip::msb_flips, "Bytes whose bit 7 the flip rate has set so far.")
        .def("set_magnetic_disturbance", &Chip::set_magnetic_disturbance, "x_ut"_a, "y_ut"_a, "z_ut"_a,
             "A field added to the magnetometer's, in µT along the board's axes, as from a magnet or a motor on "
             "the board; 0, 0, 0 removes it. Beyond 15 % of the room's field the magnetometer loses its "
             "calibration level (1 at most) and must be calibrated again.")
        .def("motion_finished", &Chip::motion_finished,
             "Whether its motion has given its last sample: a recording replayed once (loop=False) that "
             "reached its end; never for the other motions.")
        .def("hang", &Chip::hang,
             "The chip stops answering, as a chip that locked up, until its reset pin is pulsed or its power cycled.");
}

// A device on `chip`, or on a chip of its own.
std::unique_ptr<BNO055> simulated_device(std::shared_ptr<tarsio::sim::Chip> chip) {
    // None from Python arrives as a null pointer. The chip made here matches SimulatedChip() with
    // its defaults, on the desk with seed 0, and belongs to this device alone; a test that wants
    // to inject faults must make the chip itself and pass it in.
    if (!chip) chip = untraced(tarsio::sim::chip_on_desk(0));
    // The transport takes this share of the chip and the device owns the transport, so the chip
    // stays alive for the device even after the script drops its SimulatedChip.
    return std::make_unique<BNO055>(std::make_unique<tarsio::sim::ChipTransport>(std::move(chip)));
}

py::class_<BNO055> bind_device(py::module_& m) {
    // Destroying the driver joins its workers, which may be waiting for the GIL.
    py::class_<BNO055> device(m, "BNO055", py::release_gil_before_calling_cpp_dtor());
    // Default arguments are converted to Python objects while the methods are being defined, so
    // begin's OpMode.NDOF needs the enumeration to be bound already.
    device
        .def(py::init([](std::uint8_t address, const std::string& device) {
                 return std::make_unique<BNO055>(address, device);
             }),
             "address"_a = 0x28, "device"_a = "/dev/i2c-1")
        .def_static("simulated", &simulated_device, "chip"_a = py::none(),
                    "A device on a simulated chip: `chip`, or a new SimulatedChip(). Call begin() as with real "
                    "hardware.")
        .def_static(
            "serial",
            [](std::string port, std::int32_t baud, double timeout, bool low_latency) {
                return std::make_unique<BNO055>(BNO055::UARTConfig{std::move(port), baud, timeout, low_latency});
            },
            "port"_a = "/dev/ttyUSB0", "baud"_a = 115200, "timeout"_a = 0.1, "low_latency"_a = false,
            "A device on the chip's serial line: `port` at `baud` (115200, or 9600), waiting `timeout` seconds "
            "for each part of a reply; low_latency asks the serial driver for low latency.")
        .def(
            "set_logger",
            [](BNO055& device, py::object callback) {
                // The order of these tests matters. A FoldingLogger has __call__ and would also
                // pass as an ordinary callable, and each message would then go through Python
                // before being folded, so it is recognised first. None comes before the callable
                // check, which would refuse it.
                if (callback.is_none()) {
                    device.setLogger(tarsio::Logger{});
                } else if (py::isinstance<PythonFoldingLogger>(callback)) {
                    device.setLogger(tarsio::FoldingLogger::folding(callback.cast<PythonFoldingLogger&>().folder));
                } else if (!PyCallable_Check(callback.ptr())) {
                    throw py::type_error("set_logger takes a callable (level, message) or None, not " +
                                         py::str(py::type::of(callback).attr("__name__")).cast<std::string>());
                } else {
                    device.setLogger(python_logger(std::move(callback)));
                }
            },
            "callback"_a,
            "Send the device's messages to callback(level, message), level one of 'DEBUG', 'INFO', 'WARNING', "
            "'ERROR'; None restores lines on standard error. tarsio.log_to_logging sends them to the logging "
            "module. The callback may run on a reader thread; what it raises is ignored.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](BNO055& device, const py::args&) {
                // This runs without the GIL. The exception details arrive by const reference and
                // are not touched, so no Python reference count changes here.
                device.close();
                // A false result lets an exception raised inside the with block go on to the
                // caller after the device is closed.
                return false;
            },
            Release(), "Close the device: close().")
        .def("close", &BNO055::close, Release(),
             "Stop every background reader, close the bus and release the GPIO lines. Every later call fails at "
             "once, returning its failure value (False, None) with the Error line 'the device is closed'; calling "
             "it again does nothing.")
        .def_property_readonly("closed", &BNO055::isClosed, "Whether close() was called.")
        .def("last_error", &BNO055::lastError,
             "The device's last failure (a LastError: code, system_error, message), kept until the next one or "
             "clear_last_error(). Read it after a False or a None to know why; after a setter that returns "
             "nothing, clear it first. Dropped frames and refused samples, which log no Error line, set it too.")
        .def("clear_last_error", &BNO055::clearLastError, "Forget the last failure: last_error().code is ErrorCode.NoError.")
        .def("begin", &BNO055::begin, Release(), "mode"_a = tarsio::OpMode::NDOF,
             "Detect the chip, reset it, configure it (SI units, radians) and start `mode`; False with the reason "
             "in last_error() when it cannot be reached or does not boot.")
        .def("reset", &BNO055::reset, Release(), "begin() again in the mode in use, after a software reset.")
        .def("set_mode", &BNO055::setMode, Release(), "mode"_a,
             "Switch the chip to `mode` (7 ms into an operating mode, 19 ms into Config); kept for reconnects.")
        .def("get_mode", &BNO055::getMode, Release(),
             "The chip's operating mode as it reads it now; RuntimeError 'Failed to get OPR_MODE' when the read fails.")
        .def("set_ext_crystal_use", &BNO055::setExtCrystalUse, Release(), "use_xtal"_a)
        .def("set_axis_remap", &BNO055::setAxisRemap, Release(), "config"_a,
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or will auto-switch.")
        .def("set_axis_sign", &BNO055::setAxisSign, Release(), "sign"_a,
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).")
        .def(
            "set_placement",
            [](BNO055& device, int placement) {
                // Checked before any traffic, so -1 and 8 raise ValueError and leave the chip as
                // it was, while a failing bus is reported with False.
                if (placement < 0 || placement > 7) {
                    throw py::value_error("no placement P" + std::to_string(placement) + ": placements are 0 to 7");
                }
                py::gil_scoped_release release;
                return device.setPlacement(placement);
            },
            "placement"_a,
            "Set mounting placement P0-P7 (placement 0 to 7): its axis remap and signs in one Config-mode bracket, "
            "so no read and no other placement falls between the two. ValueError for a number outside 0 to 7; "
            "False when a write failed, and last_error() says why.")
        .def("get_accelerometer", reading(&BNO055::getAccelerometerNoexcept),
             "Acceleration in m/s², gravity included; None when the frame was lost (last_error() says why).")
        .def("get_magnetometer", reading(&BNO055::getMagnetometerNoexcept),
             "The magnetic field in µT; None when the frame was lost.")
        .def("get_gyroscope", reading(&BNO055::getGyroscopeNoexcept),
             "The angular rate in rad/s; None when the frame was lost.")
        .def("get_euler_angles", reading(&BNO055::getEulerAnglesNoexcept),
             "The chip's Euler angles in radians: x roll (±π/2), y pitch (±π), z heading (0 to 2π); None when the "
             "frame was lost. Zeros outside the fusion modes.")
        .def("get_linear_acceleration", reading(&BNO055::getLinearAccelerationNoexcept),
             "Acceleration without gravity, m/s²; None when the frame was lost. Zeros outside the fusion modes.")
        .def("get_gravity", reading(&BNO055::getGravityNoexcept),
             "Gravity alone, m/s²; None when the frame was lost. Zeros outside the fusion modes.")
        .def("get_quaternion", reading(&BNO055::getQuaternionNoexcept),
             "The chip's orientation as a unit quaternion (w, x, y, z), turning its world (x magnetic north, y west, "
             "z up) into the board; None when the frame was lost. to_enu_orientation() gives ROS's. Zeros outside "
             "the fusion modes.")
        .def("get_temperature", &BNO055::getTemperatureNoexcept, Release(),
             "The chip's temperature in whole °C; None when the frame was lost.")
        .def("get_calibration_status",
             [](BNO055& device) -> std::optional<tarsio::CalibrationStatus> {
                 // An exception from the driver becomes an empty optional, which Python sees as
                 // None, so this method fails in the same way as the other readings.
                 try {
                     return device.getCalibrationStatus();
                 } catch (...) {
                     return std::nullopt;
                 }
             },
             Release(),
             "The calibration levels (sys, gyro, accel, mag, each 0 to 3); None when the read failed.")
        .def("get_diagnostics", &BNO055::getDiagnostics, Release(),
             "The failure counters since construction: write and read failures, reconnects begun.")
        .def("get_rejected_samples", &BNO055::getRejectedSamples,
             "Samples refused since construction: readings whose bytes no chip sends (a quaternion that is not of "
             "unit length, a value outside its sensor's span), and reads that verification could not settle.")
        .def("set_read_verification", &BNO055::setReadVerification, Release(), "enabled"_a,
             "Confirm every read by a second one, so that no byte corrupted on the bus is taken; about twice the "
             "bus traffic. Off by default, until a bus shown to corrupt bytes (5 samples refused within 10 s) "
             "turns it on by itself; calling this makes the choice the caller's for good.")
        .def("is_read_verification_active", &BNO055::isReadVerificationActive,
             "Whether reads are verified now, by set_read_verification or by themselves.")
        .def("set_reset_line", &BNO055::setResetLine, Release(), "chip"_a, "line"_a,
             "Hold GPIO line `line` of `chip` (path, name or label; '' for the header pins' chip) high as the "
             "chip's reset input, and pulse it low when the chip stops answering. False when the line cannot be "
             "requested.")
        .def(
            "save_calibration_file",
            [](BNO055& device, std::string_view filepath) { return device.saveCalibrationFile(whole_path(filepath)); },
            "filepath"_a, Release())
        .def(
            "save_calibration_profile",
            [](BNO055& device, std::string_view filepath, bool force) {
                return device.saveCalibrationProfile(whole_path(filepath), force);
            },
            "filepath"_a, "force"_a = false, Release(),
            "save_calibration_file, except that a profile that is not complete (a level below 3) never replaces a "
            "file that exists unless force: False, with the reason in last_error(), when it kept the file.")
        .def(
            "load_calibration_file",
            [](BNO055& device, std::string_view filepath) { return device.loadCalibrationFile(whole_path(filepath)); },
            "filepath"_a, Release())
        .def(
            "enable_auto_calibration",
            [](BNO055& device, std::string_view filepath) { device.enableAutoCalibration(whole_path(filepath)); },
            "filepath"_a, Release())
        .def("disable_auto_calibration", &BNO055::disableAutoCalibration, Release())
        .def("get_sensor_offsets",
             [](BNO055& device) {
                 // Filled without the GIL and returned as plain data; pybind11 converts it to a
                 // Python object after the guard has taken the GIL back. A failed read raises
                 // RuntimeError instead of returning the block, so its initial zeros are not
                 // mistaken for offsets.
                 tarsio::OffsetsBlock block{};
                 if (!device.getSensorOffsets(block)) throw std::runtime_error("Failed to get sensor offsets");
                 return block;
             },
             Release())
        .def(
            "set_sensor_offsets", [](BNO055& device, const tarsio::OffsetsBlock& data) { device.setSensorOffsets(data); },
            "data"_a, Release())
        .def("enter_suspend_mode",
             [](BNO055& device) {
                 // The exception ends here, so the method returns None whether or not the chip
                 // changed mode. A script that needs to know calls clear_last_error() before and
                 // looks at last_error() after.
                 try {
                     device.enterSuspendMode();
                 } catch (...) {
                 }
             },
             Release())
        .def("enter_normal_mode",
             [](BNO055& device) {
                 // As with suspending, a failure does not raise; last_error() tells it.
                 try {
                     device.enterNormalMode();
                 } catch (...) {
                 }
             },
             Release())
        .def(
            "start_async_reading",
            [](BNO055& device, double rate_hz, py::object callback, const std::string& pacing, bool stamped) {
                // Read first, so that a wrong pacing word raises before the callback is wrapped or
                // a reader started.
                const tarsio::Pacing chosen = pacing_of(pacing);
                // The lambda captures by reference, which is sound because start_with runs it
                // before returning and does not keep it. It runs without the GIL and so must not
                // touch Python objects; the wrapped callback is moved straight on to the driver.
                return start_with<BNO055::AllData>(device, std::move(callback), stamped, [&](auto cb) {
                    return device.startStampedAsyncReading(rate_hz, std::move(cb), chosen);
                });
            },
            "rate_hz"_a, "callback"_a, py::kw_only(), "pacing"_a = "delay", "stamped"_a = false,
            "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ thread with GIL held.\n\n"
            "With stamped=True it is called as callback(time_ns, sample), time_ns the time.monotonic_ns() at which "
            "the sample's transfer completed; pacing='rate' keeps a fixed grid of periods, 'delay' starts each one "
            "period after the previous began.")
        .def("stop_async_reading", py::overload_cast<>(&BNO055::stopAsyncReading), Release(),
             "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](BNO055& device, double rate_hz, py::object callback, const std::string& pacing, bool stamped) {
                const tarsio::Pacing chosen = pacing_of(pacing);
                // The record type chosen here decides what the callback receives and which slot of
                // the holder is refilled. Otherwise this start follows the same path as
                // start_async_reading.
                return start_with<BNO055::RawSensorData>(device, std::move(callback), stamped, [&](auto cb) {
                    return device.startStampedRawAsyncReading(rate_hz, std::move(cb), chosen);
                });
            },
            "rate_hz"_a, "callback"_a, py::kw_only(), "pacing"_a = "delay", "stamped"_a = false,
            "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) called from C++ thread.\n\n"
            "With stamped=True it is called as callback(time_ns, sample), time_ns the time.monotonic_ns() at which "
            "the sample's transfer completed.")
        .def("stop_raw_async_reading", py::overload_cast<>(&BNO055::stopRawAsyncReading), Release(),
             "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](BNO055& device, std::int32_t gpio_pin, py::object callback, bool stamped) {
                // There is no rate or pacing to give here, since samples follow the edges of the
                // line. The stamp and the checks of the callback work as for the polling readers.
                return start_with<BNO055::RawSensorData>(device, std::move(callback), stamped, [&](auto cb) {
                    return device.startStampedInterruptDrivenReading("", gpio_pin, std::move(cb));
                });
            },
            "gpio_pin"_a, "callback"_a, py::kw_only(), "stamped"_a = false,
            "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires on rising edge.")
        .def(
            "start_interrupt_driven_reading_on_chip",
            [](BNO055& device, std::string_view chip, std::int32_t line, py::object callback, bool stamped) {
                return start_with<BNO055::RawSensorData>(device, std::move(callback), stamped, [&](auto cb) {
                    return device.startStampedInterruptDrivenReading(chip, line, std::move(cb));
                });
            },
            "chip"_a, "line"_a, "callback"_a, py::kw_only(), "stamped"_a = false,
            "Start IRQ-driven reading on line `line` of the GPIO chip named by path (/dev/gpiochip4), name "
            "(gpiochip4) or label (pinctrl-rp1). Callback(RawSensorData) fires on rising edges.")
        .def("stop_interrupt_driven_reading", &BNO055::stopInterruptDrivenReading, Release(),
             "Stop the GPIO IRQ-driven reading thread.");
    // The bursts, read at the highest rates, without pybind11's dispatcher.
    tarsio::python::fast_reading_method<BNO055, &BNO055::getAllDataNoexcept>(
        device, "get_all_data",
        "get_all_data($self, /)\n--\n\nSingle 45-byte burst read returning all sensor outputs atomically. 8x fewer "
        "I2C transactions vs reading sensors individually.");
    // The driver method is a template argument and so fixed at compile time. The docstring opens
    // with a signature ended by a line of two dashes, the form from which CPython fills
    // __text_signature__, so help() and inspect still show a signature for a method that pybind11
    // did not define.
    tarsio::python::fast_reading_method<BNO055, &BNO055::getRawSensorDataNoexcept>(
        device, "get_raw_sensor_data",
        "get_raw_sensor_data($self, /)\n--\n\nThe accelerometer, magnetometer and gyroscope in one 18-byte burst; "
        "None when the read fails.");
    // Returned so that the stream methods can be added to this same class object.
    return device;
}

// The library's noise variances as the dict the recorder takes.
py::dict noise_covariances() {
    const tarsio::NoiseVariances noise = tarsio::noiseVariances();
    // A new dict for each call, so a caller may change it without affecting the next one.
    py::dict variances;
    variances["linear_acceleration"] = noise.linear_acceleration;
    variances["angular_velocity"] = noise.angular_velocity;
    variances["magnetic_field"] = noise.magnetic_field;
    // The only entry with one variance per axis, in the order roll, pitch, yaw. The others are a
    // single number meant for each axis of their quantity.
    variances["orientation"] = py::make_tuple(noise.orientation[0], noise.orientation[1], noise.orientation[2]);
    variances["temperature"] = noise.temperature;
    return variances;
}

// The option vocabulary tarsio-ros2 and the tarsio command share, for the
// command's argparse: the command line's internals, in tarsio._cli.
void bind_shared_options(py::module_& top) {
    py::module_ m = top.def_submodule("_cli", "The command line's internals, shared with tarsio-ros2.");
    m.def(
        "shared_options",
        [] {
            py::list out;
            for (const tarsio::options::Option& o : tarsio::options::shared()) {
                // The library's text is copied into strings and help_line is formatted by the
                // library, so both programs print the same help for an option.
                out.append(py::dict("name"_a = std::string(o.name), "value_name"_a = std::string(o.value_name),
                                    "help"_a = std::string(o.help), "default"_a = std::string(o.default_value),
                                    "values"_a = o.values, "help_line"_a = tarsio::options::help_line(o)));
            }
            return out;
        },
        "The options tarsio-ros2 and the tarsio command share: dicts of name, value_name, help, default (as "
        "typed; '' for none), values (0 for a flag) and help_line.");
    m.def(
        "where_described",
        [](const std::string& i2c, std::uint8_t address, const std::optional<std::string>& uart, std::int32_t baud,
           bool simulated, std::uint32_t seed, const std::string& motion, const std::optional<std::string>& replay,
           bool loop) {
            // The braces fill the structure by position. i2c, uart, motion and replay are all
            // text, so a changed order could still compile and describe the wrong place. value_or
            // turns None into '', which makes an option left out and an empty one the same.
            return tarsio::options::where_described(
                {i2c, address, uart.value_or(""), baud, simulated, seed, motion, replay.value_or(""), loop});
        },
        py::kw_only(), "i2c"_a, "address"_a, "uart"_a, "baud"_a, "simulated"_a, "seed"_a, "motion"_a, "replay"_a,
        "loop"_a,
        "Where the chip is, in the words every program uses ('0x28 on /dev/i2c-1', 'the simulated chip (seed 0, "
        "turned by hand)'); uart and replay None or '' where not given.");
    m.def("where_refusal", &tarsio::options::where_refusal, "given"_a, "loop"_a,
          "Why the places given for the chip ('--i2c', '--uart', '--simulated', '--replay', those given, in that "
          "order) with --loop (`loop`) cannot be used together; '' when they can.");
    m.def("rate_refusal", &tarsio::options::rate_refusal, "mode"_a, "rate_hz"_a,
          "Why a reader at rate_hz asks more than mode `mode` (its name) gives, naming the limit; '' when it gives "
          "that much.");
    m.def("within_run", &tarsio::options::within_run, "first_ns"_a, "time_ns"_a, "taken"_a, "seconds"_a, "rate_hz"_a,
          "Whether a sample stamped time_ns, after `taken` of the run, is one of a --seconds run at rate_hz that "
          "began with the sample stamped first_ns: S seconds at R Hz hold S×R samples.");
    m.def("default_rate", &tarsio::options::default_rate, "mode"_a, "program_default"_a,
          "The rate of a program given none: program_default, or mode's output rate where that is lower.");
    m.def(
        "option_value",
        [](const std::string& name, const std::string& text) -> py::object {
            try {
                const tarsio::options::Value value = tarsio::options::parse(name, text);
                // The reset line is the one alternative that is a structure of its own, so it is
                // taken out first and returned as a plain (chip, line) tuple. The visit below then
                // casts the simple values, and because py::cast returns an object for each type,
                // the visitor has the single return type that std::visit requires.
                if (const auto* line = std::get_if<tarsio::options::ResetLine>(&value)) {
                    return py::make_tuple(line->chip, line->line);
                }
                return std::visit([](const auto& v) { return py::cast(v); }, value);
            } catch (const tarsio::options::OptionError& error) {
                throw py::value_error(error.what());
            } catch (const std::out_of_range& error) {
                // Kept apart from a refused text: std::out_of_range becomes KeyError and
                // OptionError becomes ValueError, so the command can tell the two cases from each
                // other.
                throw py::key_error(error.what());
            }
        },
        "name"_a, "text"_a,
        "The value `text` gives shared option `name` (a bool, int, float, str, or (chip, line) for reset-line); "
        "ValueError with the reason both programs give when it gives none.");
}

// The error of a file that holds no recording, raised by the recording
// reader (tarsio_recording) that SimulatedChip.replaying uses.
void bind_not_a_recording(py::module_& m) {
    // The part of the name before the dot becomes the class's __module__, so tracebacks show
    // tarsio.NotARecording. With ValueError as its base, scripts that catch ValueError also catch
    // this.
    PyObject* type = PyErr_NewExceptionWithDoc("tarsio.NotARecording",
                                               "A file that holds no recording tarsio can replay; a ValueError.",
                                               PyExc_ValueError, nullptr);
    if (type == nullptr) throw py::error_already_set();
    // The call above returned a new reference, which is stolen here; after this statement the
    // module's attribute keeps the class alive.
    m.attr("NotARecording") = py::reinterpret_steal<py::object>(type);
}

}  // namespace

// Some state is kept once for the whole process, such as the set of devices with readers and the
// deallocator saved by the direct fields. Subinterpreters would share these objects, so the module
// declares that it does not support them.
PYBIND11_MODULE(tarsio, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for tarsio-linux C++ library";
    // The order of these calls matters. The enumerations come first because later bindings use
    // them as default arguments and in records, and the value classes come before the coach, which
    // requires them. A new binding goes after those whose types it needs while being defined.
    bind_enumerations(m);
    bind_value_types(m);
    bind_last_error(m);
    bind_simulated_chip(m);
    py::class_<BNO055> device = bind_device(m);
    // The function pointer lets a stream register its device for the stop at exit, as start_with
    // does for the readers.
    tarsio::python::bind_streams(m, device, &stops_at_exit);
    tarsio::python::bind_coach(m);
    tarsio::python::bind_ros2_messages(m);
    bind_shared_options(m);
    bind_folding_logger(m);
    // Handlers registered with atexit run before the interpreter is torn down and in reverse order
    // of registration. Those a script registers after importing tarsio therefore run before this
    // one, with the readers still going.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_readers_at_exit));
    m.attr("__version__") = TARSIO_VERSION;
    bind_not_a_recording(m);
    m.def("_read_recording", &recording_samples, "path"_a,
          "The samples of a recording for a replay, as tarsio_recording.read_samples gives them.");
    m.def("noise_covariances", &noise_covariances,
          "Variances of the outputs for covariance diagonals, in SI units: 'linear_acceleration' (m/s²)², "
          "'angular_velocity' (rad/s)², 'magnetic_field' T², 'orientation' rad² of roll, pitch and yaw, "
          "'temperature' °C². From the data sheet's noise densities (accelerometer 150 µg/√Hz over 62.5 Hz, "
          "gyroscope 0.014 °/s/√Hz over 32 Hz, magnetometer 0.3 µT); orientation from those (no figure is "
          "documented for it).");
    m.def("output_rate_hz", &tarsio::outputRateHz, "mode"_a,
          "How often the mode's outputs take new values at most, in Hz, as begin() configures the sensors (the "
          "fusion's rate in the fusion modes: 100 Hz, Compass 20, M4G 50); 0 for Config. Reading faster reads the "
          "same values again.");
    m.def(
        "mode_outputs",
        [](tarsio::OpMode mode) {
            const tarsio::ModeOutputs given = tarsio::modeOutputs(mode);
            // The names must match the AllData attributes bound in bind_value_types, so that
            // getattr(sample, name) works for each name returned. An output added there needs a
            // pair here as well.
            const std::pair<const char*, bool> outputs[] = {
                {"accel", given.accel}, {"mag", given.mag}, {"gyro", given.gyro},
                {"euler", given.euler}, {"quat", given.quat}, {"linear_accel", given.linear_accel},
                {"gravity", given.gravity}, {"temp", given.temp}};
            py::set names;
            for (const auto& [name, on] : outputs) {
                if (on) names.add(name);
            }
            // The frozen copy is hashable and cannot be changed by the caller. A mode with no
            // outputs gives an empty set, which is false in a condition.
            return py::frozenset(names);
        },
        "mode"_a,
        "The AllData fields `mode` gives, by name ('accel', 'mag', 'gyro', 'euler', 'quat', 'linear_accel', "
        "'gravity', 'temp'); the chip holds zeros in the others, and in all of them in Config mode.");
    m.def("log_to_logging", &log_to_logging, "level"_a, "message"_a,
          "A logger for BNO055.set_logger: sends each message to logging.getLogger('tarsio') at its level.");
    m.def(
        "to_euler_degrees", [](tarsio::Quaternion q) { return tarsio::toEulerDegrees(q); }, "q"_a,
        "Convert Quaternion to Euler angles in degrees: x roll (±180), y pitch (±90), z heading [0, 360), the "
        "angles of q as one turn about z, then y, then x. For the chip's quaternion they are the chip's Euler "
        "angles near level (within 0.1° while roll and pitch stay within ±2°; they differ by about roll × "
        "pitch) and cannot agree beyond: the chip turns pitch, then roll, then the heading, its pitch spans ±180° "
        "and its roll ±90°.");
    m.def(
        "to_enu_orientation", [](tarsio::Quaternion q) { return tarsio::toEnuOrientation(q); }, "q"_a,
        "The chip's quaternion as ROS (REP 103) and most 3D tools take an orientation: the turn of the board's "
        "axes into a world of x east, y north (magnetic), z up. The chip's own quaternion turns its world (x "
        "magnetic north, y west, z up) into the board's axes.");
}
