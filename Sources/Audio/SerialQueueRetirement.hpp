#pragma once
// Letting go of a serial queue from anywhere, including from a job running on that same queue.

#include <memory>

#include "Shared/SerialQueue.hpp"

namespace sorvano {

/// Destroys the queue (it finishes its queued jobs and joins its worker). When called on the queue's
/// own worker, which cannot join itself, a short-lived thread does it once the current job returns.
void retireSerialQueue(std::unique_ptr<SerialQueue> queue);

}  // namespace sorvano
