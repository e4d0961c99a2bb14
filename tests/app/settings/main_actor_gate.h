#pragma once

// A point where fakes of the main actor wait until the test opens it, so
// that a test can act while an operation is known to be inside a hook.

#include <coroutine>
#include <vector>

namespace tessarine::testing {

class MainActorGate {
public:
    MainActorGate() = default;
    // No frame is left suspended: the waiters go on and find their owner gone.
    ~MainActorGate() { open(); }
    MainActorGate(const MainActorGate&) = delete;
    MainActorGate& operator=(const MainActorGate&) = delete;

    // Suspends the caller until open(); passes at once when already open.
    auto operator co_await() {
        struct Awaiter {
            MainActorGate* gate;
            bool await_ready() const noexcept { return gate->open_; }
            void await_suspend(std::coroutine_handle<> waiter) { gate->waiters_.push_back(waiter); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

    // Resumes every waiter, here and now, in the order they came.
    void open() {
        open_ = true;
        auto waiters = std::move(waiters_);
        for (auto waiter : waiters) waiter.resume();
    }
    // Waiters that arrive from now on wait again.
    void close() { open_ = false; }
    size_t waiting() const noexcept { return waiters_.size(); }

private:
    bool open_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace tessarine::testing
