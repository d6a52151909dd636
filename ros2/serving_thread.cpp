/*
 * Runs `serve` on a thread of its own whenever a waitset reports a request. The constructor
 * attaches one read condition per reader plus a guard condition, and the destructor triggers that
 * guard and joins. Which condition fired is not examined, so one `serve` call has to cover all the
 * services.
 */
#include "serving_thread.hpp"

#include <cstdio>

namespace tarsio::ros2 {

ServingThread::ServingThread(const Entity& participant, const std::vector<const Entity*>& readers,
                             std::function<void()> serve)
    : waitset_(checked(dds_create_waitset(participant.get()), "creating the services' waitset")),
      stop_(checked(dds_create_guardcondition(participant.get()), "creating the services' guard condition")),
      serve_(std::move(serve)) {
    for (const Entity* reader : readers) {
        const dds_entity_t condition = checked(dds_create_readcondition(reader->get(), DDS_ANY_STATE),
                                               "creating a service's read condition");
        checked(dds_waitset_attach(waitset_.get(), condition, 0), "waiting on a service");
    }
    checked(dds_waitset_attach(waitset_.get(), stop_.get(), 1), "waiting on the services' guard condition");
    // Started last, when every condition is attached and the members `run` uses are built.
    thread_ = std::thread([this] { run(); });
}

ServingThread::~ServingThread() {
    static_cast<void>(dds_set_guardcondition(stop_.get(), true));
    thread_.join();
}

void ServingThread::run() {
    for (;;) {
        dds_attach_t triggered[2];
        const dds_return_t count = dds_waitset_wait(waitset_.get(), triggered, 2, DDS_INFINITY);
        if (count < 0) {
            std::fprintf(stderr, "tarsio-ros2: DDS: waiting for requests: %s\n", dds_strretcode(count));
            return;
        }
        bool stop = false;
        // The guard is never reset, so a stop raised during `serve_` ends the next wait at once.
        if (dds_read_guardcondition(stop_.get(), &stop) == DDS_RETCODE_OK && stop) return;
        serve_();
    }
}

}  // namespace tarsio::ros2
