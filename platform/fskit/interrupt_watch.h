#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessarine::fskit {

// Wakes a worker that waits on `wake` under `mutex` for another request's
// work when the kernel interrupts its own request; the interrupt arrives on
// another worker. libfuse calls back under the request's lock and the
// callback takes `mutex`, so the watch is made and dropped with `mutex` free.
class InterruptWatch {
public:
    InterruptWatch(fuse_req_t req, std::mutex& mutex, std::condition_variable& wake);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool interrupted() const noexcept { return interrupted_.load(); }

private:
    static void onInterrupt(fuse_req_t req, void* data);

    fuse_req_t req_;
    std::mutex& mutex_;
    std::condition_variable& wake_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace tessarine::fskit
