/*
 * Turns chip samples and counters into Python dicts shaped like ROS 2 messages. The ros::
 * functions do the mapping into C++ structs; the dict_of and list_of helpers then copy those
 * structs field by field. One object holds the frame, mode and variances that shape each sample,
 * plus the counters and time that diagnostics carries from one call to the next. Samples leave
 * that carried state alone, so the two kinds of call can be mixed in any order.
 */
#include "ros2_messages.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "shared_options.hpp"
#include "tarsio/ros2_messages.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace tarsio::python {
namespace {

// The rate of tarsio-ros2 and tarsio record given none.
constexpr double DEFAULT_RATE_HZ = 100.0;

py::dict dict_of(const ros::Header& h) {
    return py::dict("stamp"_a = py::dict("sec"_a = h.stamp.sec, "nanosec"_a = h.stamp.nanosec),
                    "frame_id"_a = h.frame_id);
}
py::dict dict_of(const ros::Vector3& v) { return py::dict("x"_a = v.x, "y"_a = v.y, "z"_a = v.z); }
// The scalar part comes last here, while the stream's AllRecord stores w first; the dict is read
// by key, so the two orders don't clash.
py::dict dict_of(const ros::Quaternion& q) { return py::dict("x"_a = q.x, "y"_a = q.y, "z"_a = q.z, "w"_a = q.w); }
// Keeps the array's own order in one flat list, without nesting it into rows.
py::list list_of(const ros::Covariance& c) {
    py::list out;
    for (const double v : c) out.append(v);
    return out;
}

py::dict dict_of(const ros::Imu& imu) {
    return py::dict("header"_a = dict_of(imu.header), "orientation"_a = dict_of(imu.orientation),
                    "orientation_covariance"_a = list_of(imu.orientation_covariance),
                    "angular_velocity"_a = dict_of(imu.angular_velocity),
                    "angular_velocity_covariance"_a = list_of(imu.angular_velocity_covariance),
                    "linear_acceleration"_a = dict_of(imu.linear_acceleration),
                    "linear_acceleration_covariance"_a = list_of(imu.linear_acceleration_covariance));
}

py::dict dict_of(const ros::DiagnosticArray& array) {
    py::list statuses;
    for (const ros::DiagnosticStatus& s : array.status) {
        py::list values;
        // A status without values still gets an empty list, so the key is there in every status.
        for (const ros::KeyValue& kv : s.values) values.append(py::dict("key"_a = kv.key, "value"_a = kv.value));
        // The cast makes the level a plain Python int, whatever integer or enum type the struct
        // uses.
        statuses.append(py::dict("level"_a = static_cast<int>(s.level), "name"_a = s.name, "message"_a = s.message,
                                 "hardware_id"_a = s.hardware_id, "values"_a = values));
    }
    return py::dict("header"_a = dict_of(array.header), "status"_a = statuses);
}

// A steady clock, so a change of the system time can't stretch or reverse an interval. Its
// readings are good only for differences; message stamps come from the caller's wall_time_ns.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A producer's mapping: its settings, and the counters at the start of the
// diagnostics' current interval.
class Ros2Messages {
public:
    Ros2Messages(std::string frame_id, OpMode mode, std::string hardware_id, double rate_hz)
        : hardware_id_(std::move(hardware_id)), rate_hz_(rate_hz) {
        settings_.frame_id = std::move(frame_id);
        settings_.mode = mode;
    }

    // A mutable reference into the settings, through which the constructor binding below overrides
    // single variances before Python gets the object.
    NoiseVariances& variances() { return settings_.variances; }

    py::dict sample(const BNO055::AllData& sample, std::int64_t wall_time_ns) const {
        const ros::SampleMessages m = ros::sampleMessages(sample, wall_time_ns, settings_);
        py::dict topics("imu/data"_a = dict_of(m.imu), "imu/data_raw"_a = dict_of(m.imu_raw));
        // Without a field the topic's key is missing altogether, not None, so callers must test
        // for it.
        if (m.mag) {
            topics["imu/mag"] = py::dict("header"_a = dict_of(m.mag->header),
                                         "magnetic_field"_a = dict_of(m.mag->magnetic_field),
                                         "magnetic_field_covariance"_a = list_of(m.mag->magnetic_field_covariance));
        }
        topics["imu/temp"] =
            py::dict("header"_a = dict_of(m.temp.header), "temperature"_a = m.temp.temperature,
                     "variance"_a = m.temp.variance);
        return topics;
    }

    // The status since the last call (or since the mapping was made).
    py::dict diagnostics(BNO055& device, std::uint64_t samples, std::int64_t wall_time_ns,
                         std::uint64_t write_failures) {
        // Declared outside the block so that the counters outlive the GIL's release.
        ros::ChipCounters now;
        {
            // Other Python threads run while the device is asked. The block ends before the
            // members change and the dicts are built, both of which happen with the GIL held
            // again.
            py::gil_scoped_release release;
            now = ros::chipCounters(device, samples, write_failures);
        }
        // Read after the counters, so the time spent fetching them belongs to the interval now
        // ending.
        const std::int64_t at = monotonic_ns();
        // The first call has no earlier counters: it compares with zeros and measures from the
        // mapping's construction. Made at 5 s and first called at 7 s with 200 samples, it reports
        // 200 samples over 2 s.
        if (!before_) {
            before_ = ros::ChipCounters{};
            interval_start_ = created_;
        }
        // Nanoseconds to seconds: a difference of 2,500,000,000 gives 2.5.
        const double seconds = static_cast<double>(at - interval_start_) * 1e-9;
        // Must come before the two assignments below, which replace the old counters it compares
        // with.
        ros::DiagnosticStatus status = ros::chipStatus(*before_, now, seconds, settings_.mode, rate_hz_, hardware_id_);
        before_ = now;
        interval_start_ = at;
        return dict_of(ros::diagnosticArray(std::move(status), wall_time_ns));
    }

    // Depends on the mode alone, so it can be asked before any sample exists.
    bool publishes_magnetic_field() const { return ros::publishesMagneticField(settings_.mode); }

private:
    ros::MessageSettings settings_;
    std::string hardware_id_;
    double rate_hz_;
    // Set as the object is constructed; used only as the start of the first interval.
    std::int64_t created_ = monotonic_ns();
    // Empty until the first diagnostics call, which is how that call is recognised.
    std::optional<ros::ChipCounters> before_;
    // Has no meaning while before_ is empty; the first call sets it before use.
    std::int64_t interval_start_ = 0;
};

}  // namespace

// OpMode must be bound before this runs, because pybind11 converts the default mode to a Python
// object while the constructor is being defined.
void bind_ros2_messages(py::module_& m) {
    py::class_<Ros2Messages>(m, "Ros2Messages",
                             "The chip's samples as ROS 2 messages, the one mapping of tarsio-ros2, tarsio record and "
                             "tarsio foxglove: Imu (orientation in east, north, up), the raw Imu, MagneticField (T) and "
                             "Temperature, exact from the chip's counts, what the mode lacks marked missing (REP 145) "
                             "or, for the field, left out; and the chip's diagnostics.")
        .def(py::init([](const std::string& frame_id, OpMode mode, const std::string& hardware_id,
                         std::optional<double> rate_hz,
                         std::optional<std::array<double, 3>> orientation_variance,
                         std::optional<double> angular_velocity_variance,
                         std::optional<double> linear_acceleration_variance,
                         std::optional<double> magnetic_field_variance) {
                 // The rate goes only into the chip's status; sample() doesn't use it. The default
                 // is worked out even when a rate is given, as value_or evaluates its argument
                 // first.
                 const double rate = rate_hz.value_or(options::default_rate(modeName(mode), DEFAULT_RATE_HZ));
                 auto mapping = std::make_unique<Ros2Messages>(frame_id, mode, hardware_id, rate);
                 NoiseVariances& v = mapping->variances();
                 // None keeps the default already in the settings. A given number replaces it,
                 // zero included, since only absence is tested.
                 v.orientation = orientation_variance.value_or(v.orientation);
                 v.angular_velocity = angular_velocity_variance.value_or(v.angular_velocity);
                 v.linear_acceleration = linear_acceleration_variance.value_or(v.linear_acceleration);
                 v.magnetic_field = magnetic_field_variance.value_or(v.magnetic_field);
                 return mapping;
             }),
             "frame_id"_a = "imu_link", "mode"_a = OpMode::NDOF, "hardware_id"_a = "BNO055", "rate_hz"_a = py::none(),
             py::kw_only(), "orientation_variance"_a = py::none(), "angular_velocity_variance"_a = py::none(),
             "linear_acceleration_variance"_a = py::none(), "magnetic_field_variance"_a = py::none(),
             "Messages in `frame_id` of samples the chip gives in `mode`, read at `rate_hz` (None: 100 Hz, or the "
             "mode's output rate where lower); the variances default to the chip's documented noise "
             "(noise_covariances()).")
        .def_static("hardware_id_at", &ros::hardwareIdAt, "where"_a,
                    "The hardware_id of the chip's status, from where it is (\"0x28 on /dev/i2c-1\").")
        .def("sample", &Ros2Messages::sample, "sample"_a, "wall_time_ns"_a,
             "The sample's messages by topic ('imu/data', 'imu/data_raw', 'imu/mag' when the mode gives the field, "
             "'imu/temp'), stamped wall_time_ns (nanoseconds since the epoch), as dicts of the message fields.")
        .def("diagnostics", &Ros2Messages::diagnostics, "device"_a, "samples"_a, "wall_time_ns"_a,
             "write_failures"_a = 0,
             "The DiagnosticArray of the chip over the interval since the last call: its level, message and "
             "values from the device's counters now and `samples` taken so far.")
        .def_property_readonly("publishes_magnetic_field", &Ros2Messages::publishes_magnetic_field,
                               "Whether the mode gives the field, so that imu/mag is published at all.");
}

}  // namespace tarsio::python
