#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessarine {

// The priority a caller gives its blocking work. Each has a pool of its own:
// user-initiated work may hold a thread for a tool's whole run, so its pool
// is larger.
enum class WorkPriority { userInitiated, utility };

namespace detail {
class BlockingJob;
}

// A pool of threads for blocking work: threads are started as work arrives,
// up to the maximum, and end after 30 seconds without work. Its queue and
// its hand-overs are plain standard locks, all visible to a race detector.
class BlockingWorkPool {
public:
    explicit BlockingWorkPool(int maxThreadCount);
    BlockingWorkPool(const BlockingWorkPool&) = delete;
    BlockingWorkPool& operator=(const BlockingWorkPool&) = delete;

    int maxThreadCount() const noexcept { return maxThreadCount_; }
    // Runs `task` on a thread of the pool, as soon as one is free. Nothing
    // waits for it; it must not throw. Throws std::system_error when the
    // pool has no thread and cannot start one.
    void start(std::function<void()> task);

    struct State;

private:
    const int maxThreadCount_;
    std::shared_ptr<State> state_;
};

// The pools live as long as the process.
BlockingWorkPool& blockingWorkPool(WorkPriority priority);

namespace detail {

// Runs `job` on `pool`; when it has run, its continuation resumes on the
// calling thread, from that thread's event loop. Throws std::system_error
// when the calling thread's wake-up cannot be made.
void startBlockingJob(BlockingWorkPool& pool, std::shared_ptr<BlockingJob> job);

// One piece of blocking work between the thread that awaits it and the pool
// thread that runs it. Every hand-over between the two goes through a lock
// of this code (and an eventfd), never through Qt's future machinery, so
// that a race detector that cannot see inside Qt sees each one.
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    // On the pool thread, once; never throws.
    virtual void execute() noexcept = 0;
    // Set by the awaiting thread before the job starts; resumed there.
    std::coroutine_handle<> continuation;
};

template <typename Result>
class BlockingOutcome : public BlockingJob {
public:
    Result take() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<Result>) return std::move(*value);
    }

protected:
    struct Empty {};
    std::conditional_t<std::is_void_v<Result>, Empty, std::optional<Result>> value;
    std::exception_ptr error;
};

template <typename Result, typename Operation>
class OperationJob final : public BlockingOutcome<Result> {
public:
    explicit OperationJob(Operation operation) : operation_(std::move(operation)) {}

    void execute() noexcept override {
        try {
            if constexpr (std::is_void_v<Result>) {
                (*operation_)();
            } else {
                this->value.emplace((*operation_)());
            }
        } catch (...) {
            this->error = std::current_exception();
        }
        // What the operation holds is let go on the thread that used it.
        operation_.reset();
    }

private:
    std::optional<Operation> operation_;
};

template <typename Result>
struct BlockingJobAwaiter {
    BlockingWorkPool* pool;
    std::shared_ptr<BlockingOutcome<Result>> job;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        job->continuation = handle;
        startBlockingJob(*pool, job);
    }
    Result await_resume() { return job->take(); }
};

template <typename Result>
QCoro::Task<Result> awaitBlockingJob(BlockingWorkPool* pool, std::shared_ptr<BlockingOutcome<Result>> job) {
    // Named: g++ 12 destroys a temporary of the co_await expression twice.
    BlockingJobAwaiter<Result> awaiter{pool, std::move(job)};
    if constexpr (std::is_void_v<Result>) {
        co_await awaiter;
    } else {
        co_return co_await awaiter;
    }
}

}  // namespace detail

// Runs `operation` once on a pool thread of the given priority and suspends
// the caller until it has returned; the caller resumes on its own thread (the
// main actor's event loop) with the operation's value, or with the very
// exception the operation threw. The work inherits nothing from its caller:
// a stop requested on the caller's token neither stops it nor ends the wait.
// The operation must capture only values that are safe on another thread; it
// is destroyed on the pool thread once it has run. An operation that owns
// resources is passed as a named value, never as a temporary inside the
// co_await expression: g++ 12 destroys such temporaries twice.
template <typename Operation>
QCoro::Task<std::invoke_result_t<Operation&>> runBlockingWork(WorkPriority priority, Operation operation) {
    using Result = std::invoke_result_t<Operation&>;
    // Not a coroutine itself: the frame that waits holds no operation type.
    std::shared_ptr<detail::BlockingOutcome<Result>> job =
        std::make_shared<detail::OperationJob<Result, Operation>>(std::move(operation));
    return detail::awaitBlockingJob<Result>(&blockingWorkPool(priority), std::move(job));
}

}  // namespace tessarine
