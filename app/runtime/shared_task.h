#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace tessarine {

// One running coroutine whose outcome any number of awaiters share: it runs
// once, and when it ends its awaiters resume in the order in which they began
// to wait, each with a copy of the one value or the one exception. Awaiters
// that come after the end get the kept outcome at once. Main actor only.
template <typename T>
class SharedTask {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        bool finished = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::deque<std::coroutine_handle<>> waiters;
    };

public:
    SharedTask() = default;
    // Takes over a started task (QCoro tasks start at once) and follows it.
    explicit SharedTask(QCoro::Task<T>&& task) : state_(std::make_shared<State>()) { follow(state_, std::move(task)); }

    bool isValid() const noexcept { return state_ != nullptr; }
    bool isFinished() const noexcept { return state_ && state_->finished; }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return state_->finished; }
        void await_suspend(std::coroutine_handle<> waiter) { state_->waiters.push_back(waiter); }
        T await_resume() const {
            if (state_->error) std::rethrow_exception(state_->error);
            if constexpr (!std::is_void_v<T>) return *state_->value;
        }

    private:
        std::shared_ptr<State> state_;
    };

    Awaiter operator co_await() const { return Awaiter(state_); }

private:
    static QCoro::Task<> follow(std::shared_ptr<State> state, QCoro::Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value.emplace();
            } else {
                state->value.emplace(co_await std::move(task));
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finished = true;
        // Awaiters that a resumed awaiter adds see `finished` and do not wait.
        auto waiters = std::move(state->waiters);
        for (auto waiter : waiters) waiter.resume();
    }

    std::shared_ptr<State> state_;
};

}  // namespace tessarine
