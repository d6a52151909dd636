// The readers' lifecycle (device/readers.hpp): starts, stops, close and
// destruction from any thread.
#include "device/readers.hpp"

#include <string>
#include <system_error>

#include "device/impl.hpp"
#include "os/wait_until.hpp"

namespace tarsio {
namespace {

using Impl = BNO055::Impl;

// The run whose thread this is; null on every other thread.
thread_local const Run* current_run = nullptr;

// Compares the slot's address, so a callback of another reader, or of the same reader on another
// device, does not count as the slot's own run.
bool on_own_run(const ReaderSlot& slot) { return current_run != nullptr && current_run->slot == &slot; }

// Each thread passed in has been through the locked part of endRun, so a join here waits for no
// callback, just for the thread to return.
void join_all(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

bool on_reader_thread() noexcept { return current_run != nullptr; }

// The caller holds control. A slot that is Idle or already Stopping is left as it is, so repeated
// stops are harmless; Stopping lasts until endRun makes the slot Idle.
void Impl::tellToStop(ReaderSlot& slot) noexcept {
    if (slot.state != ReaderState::Running) return;
    slot.state = ReaderState::Stopping;
    slot.running = false;
    slot.run->stop.raise();
    control_changed.notify_all();  // a run waiting for the one before it sees its own stop
}

// The caller holds control and joins the result after releasing it. Uncollected threads are judged
// by their own run's ended flag, because the slot they came from may already belong to a newer
// run.
std::vector<std::thread> Impl::takeEndedThreads() {
    std::vector<std::thread> ended;
    for (ReaderSlot* slot : readerSlots()) {
        if (slot->state == ReaderState::Idle && slot->thread.joinable()) ended.push_back(std::move(slot->thread));
    }
    for (auto it = uncollected.begin(); it != uncollected.end();) {
        if (it->first->ended) {
            ended.push_back(std::move(it->second));
            it = uncollected.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

// An empty refusal means success all through this function. The error is reported by fail after
// control is released.
bool Impl::startReader(ReaderSlot& slot, std::shared_ptr<Run> run, std::function<void()> body,
                       ReaderStart* started) {
    const bool caller = !on_reader_thread();
    std::shared_ptr<Run> replaced;  // the last run, with its callback: destroyed without the lock
    std::vector<std::thread> ended;
    std::string refusal;
    ErrorCode code = ErrorCode::InvalidArgument;
    {
        std::unique_lock<std::mutex> lock(control);
        // The wait gives up control, so the device may be closed in the meantime; that is why
        // closed ends the wait and is tested first below.
        if (caller) wait_until(control_changed, lock, [&] { return slot.state != ReaderState::Stopping || closed; });
        if (closed) {
            code = ErrorCode::Closed;
            refusal = "the device is closed";
        } else if (on_own_run(slot)) {
            refusal = std::string("The ") + slot.name + "'s own callback cannot start it again";
        } else if (slot.state == ReaderState::Running) {
            refusal = std::string("The ") + slot.name + " already runs: stop it first (a stream may own it)";
        } else {
            run->slot = &slot;
            run->start = ++reader_starts;
            // A stopping run's thread (a start on a reader's thread does not wait) is collected later.
            if (slot.thread.joinable()) uncollected.emplace_back(slot.run, std::move(slot.thread));
            if (slot.state == ReaderState::Stopping) run->after = slot.run;
            try {
                // Launched with control held: even a body that returns at once blocks in endRun
                // until the lines below have put its run in the slot and counted it in live_runs.
                slot.thread = std::thread([this, run, body = std::move(body)] { runReader(run, body); });
            } catch (const std::system_error& error) {
                code = ErrorCode::InvalidArgument;
                refusal = std::string("The ") + slot.name + " could not start: " + error.what();
            }
            // If the launch failed, the slot keeps its last run and its state.
            if (refusal.empty()) {
                replaced = std::exchange(slot.run, run);
                slot.state = ReaderState::Running;
                slot.running = true;
                ++live_runs;
                if (started != nullptr) *started = run->start;
            }
        }
        if (caller) ended = takeEndedThreads();
    }
    join_all(ended);
    if (refusal.empty()) return true;
    fail(code, refusal);
    return false;
}

// With a start number given, a newer run is left alone: asked to stop start 5 while the slot holds
// start 7, this signals nothing and waits for no run.
void Impl::stopReader(ReaderSlot& slot, std::optional<ReaderStart> only) {
    std::shared_ptr<const Run> target;
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> lock(control);
        if (slot.run && (!only || slot.run->start == *only)) {
            // Kept by pointer, since another thread may put a new run in the slot during the wait.
            // The wait is on this run's ended flag, not on the slot's state, and also covers a run
            // that someone else told to stop.
            target = slot.run;
            tellToStop(slot);
        }
        if (on_reader_thread()) return;
        if (target) wait_until(control_changed, lock, [&] { return target->ended; });
        ended = takeEndedThreads();
    }
    join_all(ended);
}

void Impl::stopItself(const Run& run) noexcept {
    std::lock_guard<std::mutex> lock(control);
    ReaderSlot& slot = *const_cast<ReaderSlot*>(run.slot);
    // If the slot already holds a newer run, that one must not be stopped in its place.
    if (slot.run.get() == &run) tellToStop(slot);
}

void Impl::closeReaders() {
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> lock(control);
        for (ReaderSlot* slot : readerSlots()) tellToStop(*slot);
        closed = true;  // after the signals: a run that finds the bus closed finds itself stopped
        if (on_reader_thread()) return;
        // Counts runs instead of looking at slot states, because an uncollected run that no slot
        // holds any more must end too.
        wait_until(control_changed, lock, [&] { return live_runs == 0; });
        ended = takeEndedThreads();
    }
    join_all(ended);
}

void Impl::runReader(const std::shared_ptr<Run>& run, const std::function<void()>& body) {
    current_run = run.get();
    // Read without the lock: it was written before this thread was launched, and nobody else
    // writes it.
    if (run->after) {
        std::unique_lock<std::mutex> lock(control);
        wait_until(control_changed, lock, [&] { return run->after->ended || run->stop.raised(); });
        run->after.reset();
        if (run->stop.raised()) {  // stopped before it began: it reads nothing
            lock.unlock();
            endRun(*run);
            return;
        }
    }
    // An exception that leaves a thread's function terminates the process. Once logged, the run
    // still reaches endRun, on which every waiting stop and close depends.
    try {
        body();
    } catch (const std::exception& error) {
        log(LogLevel::Error, std::string("A reader ended on an error: ") + error.what());
    }
    endRun(*run);
}

// The last act of a run's thread on its device; on an orphaned record the
// last run to end frees it.
void Impl::endRun(Run& run) {
    bool free_record = false;
    {
        std::lock_guard<std::mutex> lock(control);
        run.ended = true;
        ReaderSlot& slot = *const_cast<ReaderSlot*>(run.slot);
        // A newer run may have taken the slot while this one was stopping; its state and flag must
        // then stay as they are.
        if (slot.run.get() == &run) {
            slot.state = ReaderState::Idle;
            slot.running = false;
        }
        --live_runs;
        // Decided under the lock in which dispose sets orphaned, so just one side frees the
        // record: dispose if it sees no live run, otherwise the last run here.
        free_record = orphaned && live_runs == 0;
        control_changed.notify_all();
    }
    current_run = nullptr;
    if (!free_record) return;
    closeBus();
    // No member may be touched after this. The run itself survives, held by the thread's own
    // lambda.
    delete this;
}

void Impl::dispose(std::unique_ptr<Impl> impl) {
    if (!on_reader_thread()) {
        // Readers first, so that no run is still using the bus when it closes.
        impl->closeReaders();
        impl->closeBus();
        return;  // freed here, its threads joined
    }
    impl->closeReaders();  // only raises the signals here
    impl->silenceLogger();
    bool free_now = false;
    {
        std::lock_guard<std::mutex> lock(impl->control);
        for (ReaderSlot* slot : impl->readerSlots()) {
            // Destroying a joinable std::thread terminates the process, and this thread may not
            // join, so the handles are let go before the record can be freed.
            if (slot->thread.joinable()) slot->thread.detach();
        }
        for (UncollectedThread& left : impl->uncollected) left.second.detach();
        impl->uncollected.clear();
        impl->orphaned = true;
        // True when the calling reader belongs to another device and this one has no run left.
        free_now = impl->live_runs == 0;
    }
    if (free_now) {
        impl->closeBus();
        return;
    }
    static_cast<void>(impl.release());  // freed by the last run to end
}

void Impl::closeBus() noexcept {
    std::lock_guard<std::mutex> lock(bus_mutex);
    close_bus();
}

}  // namespace tarsio
