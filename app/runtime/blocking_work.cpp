#include "app/runtime/blocking_work.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/files/write_all.h"

namespace tessarine {
namespace {

// Where the pool threads leave the finished jobs of one awaiting thread: a
// list under a lock and an eventfd that wakes the thread. The pool threads
// hold it by shared pointer, so it outlives its receiver.
class CompletionQueue {
public:
    CompletionQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    int descriptor() const noexcept { return wake_.get(); }

    // Any thread.
    void post(std::shared_ptr<detail::BlockingJob> job) {
        {
            std::lock_guard guard(lock_);
            finished_.push_back(std::move(job));
        }
        const uint64_t one = 1;
        // EAGAIN only when the counter is full, and then a wake-up is pending.
        writeAll(wake_.get(), &one, sizeof one);
    }

    // The awaiting thread: the jobs finished so far, in the order they were posted.
    std::vector<std::shared_ptr<detail::BlockingJob>> take() {
        uint64_t count = 0;
        while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::vector<std::shared_ptr<detail::BlockingJob>> jobs;
        std::lock_guard guard(lock_);
        jobs.swap(finished_);
        return jobs;
    }

private:
    const UniqueFd wake_;
    std::mutex lock_;
    std::vector<std::shared_ptr<detail::BlockingJob>> finished_;
};

// Lives on one awaiting thread and resumes its finished jobs there.
class CompletionReceiver : public QObject {
public:
    CompletionReceiver()
        : queue_(std::make_shared<CompletionQueue>()), notifier_(queue_->descriptor(), QSocketNotifier::Read, this) {
        connect(&notifier_, &QSocketNotifier::activated, this, &CompletionReceiver::resumeFinished);
    }

    const std::shared_ptr<CompletionQueue>& queue() const noexcept { return queue_; }

private:
    void resumeFinished() {
        for (const std::shared_ptr<detail::BlockingJob>& job : queue_->take()) job->continuation.resume();
    }

    std::shared_ptr<CompletionQueue> queue_;
    QSocketNotifier notifier_;
};

thread_local QPointer<CompletionReceiver> threadReceiver;

void deleteMainThreadReceiver() { delete threadReceiver.data(); }

// The receiver of the calling thread, made on first use. It goes before the
// thread's event dispatcher does: with the application for the application's
// thread, when the QThread finishes for another thread.
CompletionReceiver& receiverOfThisThread() {
    if (threadReceiver) return *threadReceiver;
    auto* receiver = new CompletionReceiver();
    threadReceiver = receiver;
    QCoreApplication* application = QCoreApplication::instance();
    if (application && application->thread() == QThread::currentThread()) {
        qAddPostRoutine(deleteMainThreadReceiver);
    } else {
        QObject::connect(QThread::currentThread(), &QThread::finished, receiver, &QObject::deleteLater,
                         Qt::DirectConnection);
    }
    return *receiver;
}

}  // namespace

struct BlockingWorkPool::State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int threads = 0;
    int idle = 0;
};

BlockingWorkPool::BlockingWorkPool(int maxThreadCount)
    : maxThreadCount_(maxThreadCount), state_(std::make_shared<State>()) {}

namespace {

void serve(std::shared_ptr<BlockingWorkPool::State> state) {
    constexpr std::chrono::seconds kIdleLife{30};
    std::unique_lock guard(state->lock);
    for (;;) {
        if (state->queue.empty()) {
            ++state->idle;
            const bool woken = state->wake.wait_for(guard, kIdleLife, [&] { return !state->queue.empty(); });
            --state->idle;
            if (!woken) {
                --state->threads;
                return;
            }
        }
        std::function<void()> task = std::move(state->queue.front());
        state->queue.pop_front();
        guard.unlock();
        task();
        task = nullptr;
        guard.lock();
    }
}

}  // namespace

void BlockingWorkPool::start(std::function<void()> task) {
    bool spawn = false;
    {
        std::lock_guard guard(state_->lock);
        // A task queued beyond the idle threads needs a thread of its own.
        spawn = state_->idle <= static_cast<int>(state_->queue.size()) && state_->threads < maxThreadCount_;
        if (spawn) ++state_->threads;
    }
    if (spawn) {
        try {
            std::thread(serve, state_).detach();
        } catch (...) {
            std::lock_guard guard(state_->lock);
            --state_->threads;
            // With no thread at all the task would never run.
            if (state_->threads == 0) throw;
        }
    }
    {
        std::lock_guard guard(state_->lock);
        state_->queue.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

BlockingWorkPool& blockingWorkPool(WorkPriority priority) {
    // A tool run holds a user-initiated thread for its whole life: room for
    // several at once.
    static BlockingWorkPool* const userInitiated = new BlockingWorkPool(16);
    static BlockingWorkPool* const utility = new BlockingWorkPool(4);
    return priority == WorkPriority::utility ? *utility : *userInitiated;
}

namespace detail {

void startBlockingJob(BlockingWorkPool& pool, std::shared_ptr<BlockingJob> job) {
    pool.start([job = std::move(job), completions = receiverOfThisThread().queue()]() mutable {
        job->execute();
        completions->post(std::move(job));
    });
}

}  // namespace detail
}  // namespace tessarine
