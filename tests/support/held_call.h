#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessarine::testing {

// Holds the calls of a fake on another thread until the test releases them,
// so that a test can act while an operation is known to be inside the call.
// Releasing (or destroying) it lets every held and later call through.
class HeldCall {
public:
    HeldCall() = default;
    ~HeldCall() { release(); }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;

    // Called by the fake: counts the entry, then waits for the release.
    void enter() {
        entered_.fetch_add(1);
        std::unique_lock<std::mutex> guard(lock_);
        released_changed_.wait(guard, [this] { return released_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            released_ = true;
        }
        released_changed_.notify_all();
    }
    int entered() const noexcept { return entered_.load(); }

private:
    std::atomic<int> entered_{0};
    std::mutex lock_;
    std::condition_variable released_changed_;
    bool released_ = false;
};

}  // namespace tessarine::testing
