/*
 * Destroys a serial queue at once, or on a detached thread when called from that queue's own
 * worker.
 */
#include "Audio/SerialQueueRetirement.hpp"

#include <thread>

namespace sorvano {

void retireSerialQueue(std::unique_ptr<SerialQueue> queue) {
    if (!queue) return;
    if (!queue->isCurrent()) {
        queue.reset();
        return;
    }
    std::thread([doomed = std::move(queue)]() mutable { doomed.reset(); }).detach();
}

}  // namespace sorvano
