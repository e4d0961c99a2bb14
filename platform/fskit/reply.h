#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/fskit/fs_error.h"

namespace tessarine::fskit {

// The outcome of an operation: a value or an error.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(FSError error) : state_(std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    const FSError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, FSError> state_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(FSError error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    const FSError& error() const { return *error_; }

private:
    std::optional<FSError> error_;
};

namespace detail {
// Faults of the reply discipline, counted process-wide.
void noteDuplicateReply() noexcept;
void noteUnansweredReply() noexcept;
}  // namespace detail

// Replies made twice (each is also a debug assertion), and replies dropped
// without an answer (answered EIO on destruction), since the process started.
unsigned long duplicateReplyCount() noexcept;
unsigned long unansweredReplyCount() noexcept;

// A reply handler that answers exactly once, from any thread. Copies share one
// answer: the first call answers, a second is a fault (ignored; it aborts in
// debug builds). When the last copy goes away unanswered, the request is
// answered EIO, so no caller waits forever.
template <class T = void>
class Reply {
public:
    using Handler = std::function<void(Result<T>)>;

    Reply() = default;
    explicit Reply(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

    template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
    void operator()(U value) const {
        answer(Result<T>(std::move(value)));
    }
    template <class U = T, class = std::enable_if_t<std::is_void_v<U>>>
    void operator()() const {
        answer(Result<T>());
    }
    void fail(FSError error) const { answer(Result<T>(std::move(error))); }
    void fail(int posixCode) const { fail(FSError::posix(posixCode)); }
    void answer(Result<T> result) const {
        if (!state_) return;
        state_->answer(std::move(result));
    }
    bool answered() const noexcept { return state_ && state_->done.load(); }

private:
    struct State {
        explicit State(Handler h) : handler(std::move(h)) {}
        ~State() {
            if (!done.exchange(true)) {
                detail::noteUnansweredReply();
                if (handler) handler(Result<T>(FSError::posix(EIO)));
            }
        }
        void answer(Result<T> result) {
            if (done.exchange(true)) {
                detail::noteDuplicateReply();
                return;
            }
            Handler h = std::move(handler);
            handler = nullptr;
            if (h) h(std::move(result));
        }
        std::atomic<bool> done{false};
        Handler handler;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tessarine::fskit
