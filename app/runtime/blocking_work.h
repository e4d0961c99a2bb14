#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tessarine {

// The priority a caller gives its blocking work. Each has a pool of its own:
// user-initiated work may hold a thread for a tool's whole run, so its pool
// is larger.
enum class WorkPriority { userInitiated, utility };

QThreadPool& blockingWorkPool(WorkPriority priority);

namespace detail {

template <typename T>
struct WorkOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct WorkOutcome<void> {
    std::exception_ptr error;
};

// Resumes on the awaiting thread's event loop when the work is done.
template <typename Result>
QCoro::Task<Result> awaitWork(QFuture<std::shared_ptr<WorkOutcome<Result>>> future) {
    std::shared_ptr<WorkOutcome<Result>> outcome = co_await future;
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome->value);
}

}  // namespace detail

// Runs `operation` once on a pool thread of the given priority and suspends
// the caller until it has returned; the caller resumes on its own thread (the
// main actor's event loop) with the operation's value, or with the very
// exception the operation threw. The work inherits nothing from its caller:
// a stop requested on the caller's token neither stops it nor ends the wait.
// The operation must capture only values that are safe on another thread.
// An operation that owns resources is passed as a named value, never as a
// temporary inside the co_await expression: g++ 12 destroys such temporaries
// twice.
template <typename Operation>
QCoro::Task<std::invoke_result_t<Operation&>> runBlockingWork(WorkPriority priority, Operation operation) {
    using Result = std::invoke_result_t<Operation&>;
    using Outcome = detail::WorkOutcome<Result>;
    // Not a coroutine itself: the frame that waits holds no operation type.
    auto work = std::make_shared<Operation>(std::move(operation));
    return detail::awaitWork<Result>(
        QtConcurrent::run(&blockingWorkPool(priority), [work]() -> std::shared_ptr<Outcome> {
            auto outcome = std::make_shared<Outcome>();
            try {
                if constexpr (std::is_void_v<Result>) {
                    (*work)();
                } else {
                    outcome->value.emplace((*work)());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            return outcome;
        }));
}

}  // namespace tessarine
