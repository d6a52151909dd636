// The thread that answers the node's services: it waits on their request
// readers and calls `serve` whenever one has a request, until destroyed.
#pragma once

#include <dds/dds.h>

#include <functional>
#include <thread>
#include <vector>

#include "publisher.hpp"

namespace tarsio::ros2 {

class ServingThread {
public:
    ServingThread(const Entity& participant, const std::vector<const Entity*>& readers, std::function<void()> serve);
    // Wakes the thread and joins it; a request being answered is answered first.
    ~ServingThread();
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

private:
    void run();
    Entity waitset_;
    Entity stop_;  // a guard condition, triggered to end the thread
    std::function<void()> serve_;
    std::thread thread_;
};

}  // namespace tarsio::ros2
