#include "stream.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tarsio/bno055.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace tarsio::python {
namespace {

using Clock = std::chrono::steady_clock;

// Without the GIL for its lifetime. Taking the GIL back while the
// interpreter finalizes ends the thread through pthread_exit, and that
// unwinding through a destructor aborts the process ("terminate called
// without an active exception"): a thread that finds the interpreter
// finalizing waits for the process to end instead, as Python's own threads
// do from 3.14 on.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() {
        while (interpreter_finalizing()) ::pause();
        PyEval_RestoreThread(state_);
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    static bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }
    PyThreadState* state_;
};

// One sample as the buffer protocol shows it: the stamp, then the value
// classes' fields in their units, laid out as the format strings say.
struct AllRecord {
    std::int64_t time_ns;
    float accel[3], mag[3], gyro[3], euler[3], linear_accel[3], gravity[3], quat[4];
    std::int8_t temp;
};
struct RawRecord {
    std::int64_t time_ns;
    float accel[3], mag[3], gyro[3];
};
static_assert(sizeof(AllRecord) == 104 && offsetof(AllRecord, temp) == 96, "the layout AllRecord's format gives");
static_assert(sizeof(RawRecord) == 48, "the layout RawRecord's format gives");

constexpr const char* ALL_FORMAT =
    "T{=q:time_ns:(3)f:accel:(3)f:mag:(3)f:gyro:(3)f:euler:(3)f:linear_accel:(3)f:gravity:(4)f:quat:b:temp:7x}";
constexpr const char* RAW_FORMAT = "T{=q:time_ns:(3)f:accel:(3)f:mag:(3)f:gyro:4x}";

void put(float* out, const Vector3& v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}
Vector3 vector_of(const float* in) { return Vector3{in[0], in[1], in[2]}; }

// The three sensors, which both records and both samples carry.
template <typename Record, typename Sample>
void put_sensors(Record& r, const Sample& s) {
    put(r.accel, s.accel);
    put(r.mag, s.mag);
    put(r.gyro, s.gyro);
}
template <typename Sample, typename Record>
void take_sensors(Sample& s, const Record& r) {
    s.accel = vector_of(r.accel);
    s.mag = vector_of(r.mag);
    s.gyro = vector_of(r.gyro);
}

AllRecord record_of(std::int64_t time_ns, const BNO055::AllData& a) {
    AllRecord r{};
    r.time_ns = time_ns;
    put_sensors(r, a);
    put(r.euler, a.euler);
    put(r.linear_accel, a.linear_accel);
    put(r.gravity, a.gravity);
    r.quat[0] = a.quat.w;
    r.quat[1] = a.quat.x;
    r.quat[2] = a.quat.y;
    r.quat[3] = a.quat.z;
    r.temp = a.temp;
    return r;
}
RawRecord record_of(std::int64_t time_ns, const BNO055::RawSensorData& s) {
    RawRecord r{};
    r.time_ns = time_ns;
    put_sensors(r, s);
    return r;
}
BNO055::AllData sample_of(const AllRecord& r) {
    BNO055::AllData a;
    take_sensors(a, r);
    a.euler = vector_of(r.euler);
    a.linear_accel = vector_of(r.linear_accel);
    a.gravity = vector_of(r.gravity);
    a.quat = Quaternion{r.quat[0], r.quat[1], r.quat[2], r.quat[3]};
    a.temp = r.temp;
    return a;
}
BNO055::RawSensorData sample_of(const RawRecord& r) {
    BNO055::RawSensorData s;
    take_sensors(s, r);
    return s;
}

// A blocked read looks at signals at least this often.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{100};

// A full ring is reported when it starts dropping, then at most this often.
constexpr std::chrono::seconds DROP_WARNING_INTERVAL{60};

// The bounded ring between the driver's worker, which pushes without the
// GIL, and the consumer, which takes what has arrived. When full, the
// oldest sample goes. An eventfd, readable while samples wait, is for an
// event loop to watch.
template <typename Record>
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(capacity), wakeup_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeup_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Ring() { ::close(wakeup_); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Runs on the reader's thread. True when a full ring should be reported now.
    bool push(const Record& record) {
        bool report = false;
        bool was_empty = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            was_empty = count_ == 0;
            slots_[(head_ + count_) % slots_.size()] = record;
            if (count_ == slots_.size()) {
                head_ = (head_ + 1) % slots_.size();
                ++dropped_;
                const auto now = Clock::now();
                report = !last_report_ || now - *last_report_ >= DROP_WARNING_INTERVAL;
                if (report) last_report_ = now;
            } else {
                ++count_;
            }
        }
        // Only an empty ring has waiters and an unreadable eventfd; a ring
        // that holds samples stays readable until a take empties it.
        if (was_empty) signal_arrival();
        return report;
    }

    // Up to `max` of the oldest samples, waiting up to `timeout` for the
    // first while the ring is open.
    std::vector<Record> take(std::size_t max, std::chrono::nanoseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A zero wait does not call the timed wait, which sleeps for the timer slack (about 50 µs) even then.
        if (timeout.count() > 0) arrived_.wait_for(lock, timeout, [this] { return count_ > 0 || closed_; });
        const std::size_t n = std::min(max, count_);
        std::vector<Record> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(slots_[(head_ + i) % slots_.size()]);
        head_ = (head_ + n) % slots_.size();
        count_ -= n;
        delivered_ += n;
        std::uint64_t pushes = 0;
        if (count_ == 0) static_cast<void>(::read(wakeup_, &pushes, sizeof pushes));  // empty: not readable until the next
        return out;
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        signal_arrival();
    }

    bool closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    std::uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    std::uint64_t delivered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }
    int fileno() const { return wakeup_; }

private:
    void signal_arrival() {
        arrived_.notify_all();
        const std::uint64_t one = 1;
        static_cast<void>(::write(wakeup_, &one, sizeof one));  // fails only when the counter is full: still readable
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Record> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t delivered_ = 0;
    bool closed_ = false;
    std::optional<Clock::time_point> last_report_;
    int wakeup_;
};

// The samples a read took, in arrival order.
class Batch {
public:
    Batch(std::vector<AllRecord> all, std::vector<RawRecord> raw, bool is_raw)
        : all_(std::move(all)), raw_(std::move(raw)), is_raw_(is_raw) {}

    std::size_t size() const { return is_raw_ ? raw_.size() : all_.size(); }
    py::tuple item(std::size_t i) const {
        if (i >= size()) throw py::index_error("batch index out of range");
        if (is_raw_) return py::make_tuple(raw_[i].time_ns, sample_of(raw_[i]));
        return py::make_tuple(all_[i].time_ns, sample_of(all_[i]));
    }
    std::vector<std::int64_t> times() const {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < size(); ++i) out.push_back(is_raw_ ? raw_[i].time_ns : all_[i].time_ns);
        return out;
    }
    py::buffer_info buffer() {
        if (is_raw_) {
            return py::buffer_info(raw_.data(), sizeof(RawRecord), RAW_FORMAT, 1, {raw_.size()}, {sizeof(RawRecord)},
                                   true);
        }
        return py::buffer_info(all_.data(), sizeof(AllRecord), ALL_FORMAT, 1, {all_.size()}, {sizeof(AllRecord)}, true);
    }

private:
    std::vector<AllRecord> all_;
    std::vector<RawRecord> raw_;
    bool is_raw_;
};

// A reader of the device feeding one ring: the AllData reader, or the raw one.
class Stream {
public:
    Stream(py::object device, double rate_hz, const std::string& kind, std::size_t capacity, Pacing pacing)
        : device_(std::move(device)), device_pointer_(device_.cast<BNO055*>()), rate_hz_(rate_hz), raw_(kind == "raw"),
          pacing_(pacing) {
        if (kind != "all" && kind != "raw") throw py::value_error("kind must be 'all' or 'raw', not '" + kind + "'");
        if (!std::isfinite(rate_hz) || rate_hz <= 0.0) {
            throw py::value_error("rate_hz must be a positive finite number of samples per second, not " +
                                  py::repr(py::float_(rate_hz)).cast<std::string>());
        }
        if (capacity == 0) throw py::value_error("capacity must be at least 1");
        if (raw_) {
            raw_ring_ = std::make_shared<Ring<RawRecord>>(capacity);
        } else {
            all_ring_ = std::make_shared<Ring<AllRecord>>(capacity);
        }
    }
    // With the GIL held, as Python destroys it: stopping waits without it.
    ~Stream() {
        py::gil_scoped_release release;
        stop();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // With the GIL held; the device's reader starts without it, and the
    // state lock is taken only without it.
    void start() {
        enum class Outcome { Started, AlreadyStarted, Refused } outcome = Outcome::Refused;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(state_);
            if (started_) {
                outcome = Outcome::AlreadyStarted;
            } else {
                BNO055& device = *device_pointer_;
                BNO055::ReaderStart made = 0;
                started_ = raw_ ? device.startStampedRawAsyncReading(rate_hz_, pusher(raw_ring_, device), pacing_, &made)
                                : device.startStampedAsyncReading(rate_hz_, pusher(all_ring_, device), pacing_, &made);
                if (started_) {
                    running_start_ = made;
                    outcome = Outcome::Started;
                }
            }
        }
        if (outcome == Outcome::AlreadyStarted) throw py::value_error("a stream starts once");
        if (outcome == Outcome::Refused) {
            throw std::runtime_error(std::string("the ") + (raw_ ? "raw" : "AllData") +
                                     " reader did not start: " + device_pointer_->lastError().message);
        }
    }

    // Without the GIL: stops the reader this stream started, if it still
    // runs (not one another caller started since), then wakes every consumer.
    void stop() {
        std::optional<BNO055::ReaderStart> running;
        {
            std::lock_guard<std::mutex> lock(state_);
            running = std::exchange(running_start_, std::nullopt);
        }
        if (running) {
            BNO055& device = *device_pointer_;
            if (raw_) {
                device.stopRawAsyncReading(*running);
            } else {
                device.stopAsyncReading(*running);
            }
        }
        if (raw_) {
            raw_ring_->close();
        } else {
            all_ring_->close();
        }
    }

    // Waits without the GIL, in slices: between them a signal's handler runs
    // (Ctrl-C raises KeyboardInterrupt), even while no sample comes.
    Batch read(std::optional<std::size_t> max_samples, std::optional<double> timeout) {
        // A stream nobody started would wait for ever.
        if (!started_ && !closed()) {
            throw std::runtime_error("the stream is not started: use it in a with block, or call start() first");
        }
        std::optional<Clock::time_point> deadline;
        if (timeout) {
            if (!(*timeout >= 0.0)) throw py::value_error("timeout must be a number of seconds, at least 0");
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::min(*timeout, 1e9)));
        }
        const std::size_t max = max_samples.value_or(SIZE_MAX);
        for (;;) {
            std::chrono::nanoseconds slice = SIGNAL_CHECK_INTERVAL;
            if (deadline) slice = std::clamp<std::chrono::nanoseconds>(*deadline - Clock::now(), {}, slice);
            Batch batch = take(max, slice);
            if (batch.size() > 0 || closed() || (deadline && Clock::now() >= *deadline)) return batch;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    py::handle device() const { return device_; }
    bool closed() const { return raw_ ? raw_ring_->closed() : all_ring_->closed(); }
    std::uint64_t dropped() const { return raw_ ? raw_ring_->dropped() : all_ring_->dropped(); }
    std::uint64_t delivered() const { return raw_ ? raw_ring_->delivered() : all_ring_->delivered(); }
    int fileno() const { return raw_ ? raw_ring_->fileno() : all_ring_->fileno(); }

private:
    // One slice of a read's wait, without the GIL.
    Batch take(std::size_t max, std::chrono::nanoseconds wait) {
        const GilReleased released;
        if (raw_) return Batch({}, raw_ring_->take(max, wait), true);
        return Batch(all_ring_->take(max, wait), {}, false);
    }

    // Runs on the reader's thread, without the GIL; the device outlives it.
    template <typename Record, typename Sample>
    static BNO055::StampedCallback<Sample> pusher_of(std::shared_ptr<Ring<Record>> ring, BNO055& device) {
        return [ring, &device](std::int64_t time_ns, const Sample& sample) {
            if (ring->push(record_of(time_ns, sample))) {
                device.log(LogLevel::Warning,
                           "A stream's ring was full: its oldest samples are dropped (read more often, or give it "
                           "more capacity; stream.dropped counts them)");
            }
        };
    }
    static BNO055::StampedCallback<BNO055::RawSensorData> pusher(std::shared_ptr<Ring<RawRecord>> ring, BNO055& d) {
        return pusher_of<RawRecord, BNO055::RawSensorData>(std::move(ring), d);
    }
    static BNO055::StampedCallback<BNO055::AllData> pusher(std::shared_ptr<Ring<AllRecord>> ring, BNO055& d) {
        return pusher_of<AllRecord, BNO055::AllData>(std::move(ring), d);
    }
    py::object device_;  // keeps the device alive while the stream lives
    BNO055* device_pointer_;  // the same, for use without the GIL
    double rate_hz_;
    bool raw_;
    Pacing pacing_;
    std::mutex state_;  // guards the two below (read also sees started_); taken only without the GIL
    std::atomic<bool> started_{false};
    std::optional<BNO055::ReaderStart> running_start_;  // the start this stream made, until stopped
    std::shared_ptr<Ring<AllRecord>> all_ring_;
    std::shared_ptr<Ring<RawRecord>> raw_ring_;
};

// The async iteration of a stream: await the eventfd's readiness on the
// running loop, then take what arrived. Python's own asyncio does the waiting.
constexpr const char* ASYNC_NEXT = R"(
import asyncio

async def anext(stream):
    loop = asyncio.get_running_loop()
    while True:
        batch = stream.read(timeout=0)
        if len(batch):
            return batch
        if stream.closed:
            raise StopAsyncIteration
        ready = loop.create_future()
        loop.add_reader(stream.fileno(), lambda: ready.done() or ready.set_result(None))
        try:
            await ready
        finally:
            loop.remove_reader(stream.fileno())
)";

}  // namespace

void bind_streams(py::module_& m, py::class_<BNO055>& device, void (*stops_at_exit)(py::handle device)) {
    py::class_<Batch>(m, "Batch", py::buffer_protocol(),
                      "Samples a stream took, oldest first: len(), batch[i] and iteration give (time_ns, sample); "
                      "the buffer protocol gives the records (numpy.asarray(batch) is a structured array, no copy).")
        .def("__len__", &Batch::size)
        .def("__getitem__", &Batch::item, "i"_a)
        .def_property_readonly("time_ns", &Batch::times,
                               "The samples' times: nanoseconds of time.monotonic_ns()'s clock when each transfer "
                               "completed.")
        .def_buffer(&Batch::buffer)
        .def(
            "to_numpy", [](py::object self) { return py::module_::import("numpy").attr("asarray")(self); },
            "The records as a numpy structured array over the batch's memory (numpy must be installed).");

    py::class_<Stream>(m, "Stream",
                       "A reader's samples collected in a bounded ring without the GIL; take them as batches. A "
                       "context manager: it starts on entry and closes on exit.")
        .def(
            "start",
            [stops_at_exit](Stream& stream) {
                stream.start();
                stops_at_exit(stream.device());
            },
            "Start the device's reader into the ring.")
        .def(
            "close",
            [](Stream& stream) {
                py::gil_scoped_release release;
                stream.stop();
            },
            "Stop the reader and wake every consumer; what the ring holds can still be read.")
        .def("read", &Stream::read, "max_samples"_a = py::none(), "timeout"_a = py::none(),
             "The samples that have arrived, at most max_samples, waiting up to timeout seconds (None: until one "
             "arrives or the stream closes) for the first; an empty Batch after the timeout or once closed.")
        .def_property_readonly("closed", &Stream::closed)
        .def_property_readonly("dropped", &Stream::dropped,
                               "Samples lost because the ring was full (the oldest go first).")
        .def_property_readonly("delivered", &Stream::delivered, "Samples handed out in batches.")
        .def("fileno", &Stream::fileno, "An eventfd that is readable while samples wait or once the stream closed.")
        .def("__enter__",
             [stops_at_exit](py::object self) {
                 Stream& stream = self.cast<Stream&>();
                 stream.start();
                 stops_at_exit(stream.device());
                 return self;
             })
        .def("__exit__",
             [](Stream& stream, const py::args&) {
                 py::gil_scoped_release release;
                 stream.stop();
                 return false;
             })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](Stream& stream) {
                 Batch batch = stream.read(std::nullopt, std::nullopt);
                 if (batch.size() == 0) throw py::stop_iteration();
                 return batch;
             })
        .def("__aiter__", [](py::object self) { return self; })
        .def("__anext__", [](py::object self) {
            // Made on first use: importing asyncio would slow every import of the module.
            static py::object* async_next = nullptr;  // lives as long as the process
            if (async_next == nullptr) {
                py::dict scope;
                py::exec(ASYNC_NEXT, scope);
                async_next = new py::object(scope["anext"]);
            }
            return (*async_next)(self);
        });

    device.def(
        "stream",
        [](py::object self, double rate_hz, const std::string& kind, std::size_t capacity, const std::string& pacing) {
            if (pacing != "delay" && pacing != "rate") {
                throw py::value_error("pacing must be 'delay' or 'rate', not '" + pacing + "'");
            }
            return std::make_unique<Stream>(std::move(self), rate_hz, kind, capacity,
                                            pacing == "rate" ? Pacing::Rate : Pacing::Delay);
        },
        "rate_hz"_a, py::kw_only(), "kind"_a = "all", "capacity"_a = 4096, "pacing"_a = "rate",
        "A Stream of the AllData reader (kind='all') or the raw one (kind='raw') at rate_hz into a ring of "
        "capacity samples; start it with `with` or start().");
}

}  // namespace tarsio::python
