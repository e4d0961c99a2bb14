#pragma once

// A gate that holds the coroutines awaiting it until the test opens it; they
// resume in the event loop's next turn, as the main actor's work does.

#include <coroutine>
#include <utility>
#include <vector>

#include "app/runtime/next_turn.h"

namespace tessarine::testing {

class HeldGate {
public:
    explicit HeldGate(bool open = true) : open_(open) {}
    HeldGate(const HeldGate&) = delete;
    HeldGate& operator=(const HeldGate&) = delete;

    struct Waiting {
        HeldGate* gate;
        bool await_ready() const noexcept { return gate->open_; }
        void await_suspend(std::coroutine_handle<> waiter) const { gate->waiters_.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Waiting wait() { return {this}; }
    void close() { open_ = false; }
    void open() {
        open_ = true;
        for (auto waiter : std::exchange(waiters_, {})) resumeInNextTurn(waiter);
    }
    size_t waiting() const { return waiters_.size(); }

private:
    bool open_;
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace tessarine::testing
