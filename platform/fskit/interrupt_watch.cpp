#include "platform/fskit/interrupt_watch.h"

namespace tessarine::fskit {

InterruptWatch::InterruptWatch(fuse_req_t req, std::mutex& mutex, std::condition_variable& wake)
    : req_(req), mutex_(mutex), wake_(wake) {
    // An interrupt that came first calls back at once.
    fuse_req_interrupt_func(req_, &InterruptWatch::onInterrupt, this);
}

InterruptWatch::~InterruptWatch() {
    // Once this returns, no callback is running or will run.
    fuse_req_interrupt_func(req_, nullptr, nullptr);
}

void InterruptWatch::onInterrupt(fuse_req_t, void* data) {
    auto* watch = static_cast<InterruptWatch*>(data);
    watch->interrupted_ = true;
    // Taken between the waiter's test and its sleep, so the wake is not lost.
    std::lock_guard lock(watch->mutex_);
    watch->wake_.notify_all();
}

}  // namespace tessarine::fskit
