#pragma once

// One caller waiting for the storage setup: suspended until resumed, exactly
// once, with whether the setup is complete.

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace tessarine {

class SetupWaiter {
    struct State {
        std::optional<bool> result;
        std::coroutine_handle<> waiting;
    };

public:
    SetupWaiter() : state_(std::make_shared<State>()) {}

    bool isResumed() const noexcept { return state_->result.has_value(); }
    // A second resumption is ignored.
    void resume(bool ready) {
        if (state_->result) return;
        state_->result = ready;
        if (std::coroutine_handle<> waiting = std::exchange(state_->waiting, {})) waiting.resume();
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<SetupWaiter::State> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return state_->result.has_value(); }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { state_->waiting = waiting; }
        bool await_resume() const noexcept { return *state_->result; }

    private:
        std::shared_ptr<SetupWaiter::State> state_;
    };
    Awaiter operator co_await() const { return Awaiter(state_); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessarine
