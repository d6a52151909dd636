// The readers' lifecycle: how the AllData, raw and interrupt readers of a
// device start, stop and end, from any thread.
//
// One reader's states, under the device's control lock (Impl::control):
//
//   state     its run                          run flag   thread field
//   Idle      none, or the last one, ended     clear      empty, or the ended run's thread not yet joined
//   Running   the current run                  set        the run's thread
//   Stopping  told to stop, not yet ended      clear      the run's thread
//
//   Idle     -> Running    a start, on any thread but that reader's own, while the device is not closed
//   Running  -> Stopping   a stop, close() or destruction, on any thread; or the run itself, when its GPIO
//                          line cannot be had
//   Stopping -> Idle       the run's thread, as its last act under the lock
//
// The rules:
// - Each start makes a run record (Run): callback, period and pacing, GPIO chip and line, stop signal. The
//   run's thread owns it; after the start nobody writes it but its stop signal, which any thread may raise.
//   A restart makes a new record and never touches the old one.
// - A stop raises the run's signal, which wakes its sleep or its poll at once: the run ends after the
//   transfer or the callback in progress, and starts no other callback, but for one: when the stop came
//   from another reader's thread, which does not wait, the callback whose check of the signal had passed
//   just before it was raised may still begin, once.
// - A thread that is no tarsio reader's (a caller) waits: its start for a stopping run to end, its stop,
//   close() and destruction for the runs they stopped to end; then it joins the threads that ended. When
//   such a call returns, no callback of those runs runs any more and they log nothing more.
// - A reader's thread, of any device, never waits for or joins another thread. Its stop and close() only
//   raise the signals. Its start beside a stopping run launches at once, the old thread kept for
//   collection; the new run's own thread waits for the old run to end before it reads, so that two
//   runs of one reader never overlap (an interrupt line can have one holder only). Nothing an old run
//   waits for waits on the new one, which has delivered nothing yet. Its destruction of a device
//   silences the device's logger (waiting only for the messages already in flight) and leaves the
//   record to the last of its runs, which frees it on ending. Threads it cannot join are joined by the
//   next call of a caller on that device, or by destruction.
// - A reader's own run cannot start that reader again: the start is refused.
// - close() marks the device closed under the control lock, before it stops anything; every start
//   checks the mark under the same lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/stop_signal.hpp"
#include "tarsio/bno055.hpp"

namespace tarsio {

enum class ReaderState { Idle, Running, Stopping };

struct ReaderSlot;

// One start of a reader. Its thread owns it; `ended` is written under the
// control lock.
struct Run {
    virtual ~Run() = default;
    const ReaderSlot* slot = nullptr;
    BNO055::ReaderStart start = 0;
    StopSignal stop;
    bool ended = false;
    // The run of the same reader still ending when this one started; this
    // run's thread waits for it to end (and then lets go of it) before reading.
    std::shared_ptr<const Run> after;
};

template <typename Sample>
struct PollingRun final : Run {
    BNO055::StampedCallback<Sample> callback;
    std::chrono::microseconds period{0};
    Pacing pacing = Pacing::Delay;
};

struct InterruptRun final : Run {
    BNO055::StampedCallback<BNO055::RawSensorData> callback;
    std::string gpio_chip;  // as the caller named it; empty for the default chip
    int gpio_pin = -1;
};

// One reader of a device: its state and its current or last run (kept until
// the next start replaces it, so that its callback goes with the start or
// the device), over the device record's thread and run-flag fields. All
// under the control lock.
struct ReaderSlot {
    ReaderSlot(const char* reader_name, std::thread& reader_thread, std::atomic<bool>& run_flag)
        : name(reader_name), thread(reader_thread), running(run_flag) {}
    const char* name;  // the reader by name, for its refusals
    ReaderState state = ReaderState::Idle;
    std::shared_ptr<Run> run;
    std::thread& thread;
    std::atomic<bool>& running;
};

// A thread a reader's thread could not join, with the run it ran.
using UncollectedThread = std::pair<std::shared_ptr<const Run>, std::thread>;

// Whether this thread runs a tarsio reader, of any device.
bool on_reader_thread() noexcept;

}  // namespace tarsio
