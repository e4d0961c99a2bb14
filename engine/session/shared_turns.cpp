/*
 * Lets one thread at a time serve queued requests in batches while the others sleep. A thread
 * enters through queue; if it becomes the server it alternates serveBatch and finish until its own
 * request is served or its turn fails. The mutex guards the queue, the request states and the
 * serving flag, and is released while requests run.
 */
#include "engine/session/shared_turns.h"

#include <algorithm>

namespace tessarine {

bool SharedTurns::queue(Request& request) {
    std::unique_lock hold(state_);
    queue_.push_back(&request);
    if (!serving_) {
        serving_ = true;
        return true;
    }
    request.woken_.wait(hold, [&] { return request.state_ != Request::State::queued; });
    return request.state_ == Request::State::serving;
}

void SharedTurns::serveBatch(Batch& batch) {
    {
        std::lock_guard hold(state_);
        // With 20 requests queued, this batch takes 16 and leaves 4.
        batch.count = std::min(queue_.size(), kBatch);
        std::copy_n(queue_.begin(), batch.count, batch.requests);
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(batch.count));
    }
    for (size_t i = 0; i < batch.count; ++i) batch.requests[i]->serve();
}

bool SharedTurns::finish(const Batch& batch, Request& own, bool failed) {
    std::lock_guard hold(state_);
    bool ownServed = false;
    for (size_t i = 0; i < batch.count; ++i) {
        Request* served = batch.requests[i];
        if (served == &own) {
            ownServed = true;
            continue;
        }
        served->state_ = Request::State::served;
        // Notified under the mutex: the waiter cannot return and destroy its request, condition
        // variable included, before this call is done.
        served->woken_.notify_one();
    }
    if (!ownServed && !failed) return false;
    // A failed turn's own request is still queued: it leaves with the error.
    if (!ownServed) queue_.erase(std::find(queue_.begin(), queue_.end(), &own));
    if (queue_.empty()) {
        serving_ = false;
    } else {
        Request* next = queue_.front();
        // serving_ stays true across the handover, so a thread arriving now queues up instead of
        // serving beside the next one.
        next->state_ = Request::State::serving;
        next->woken_.notify_one();
    }
    return true;
}

}  // namespace tessarine
