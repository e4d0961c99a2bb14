#include "platform/dispatch/parallel_slices.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tessarine {
namespace {

// More helpers than this gain little on one job and take cores from the rest.
constexpr size_t kMaxHelpers = 3;

struct Job {
    Job(size_t count, const std::function<void(size_t)>& work) : work(work), count(count) {}
    const std::function<void(size_t)>& work;
    const size_t count;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
};

// Takes slices until none is left; answers once this thread has none to do.
void takeSlices(Job& job) {
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;) {
        job.work(i);
        if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) job.finished.notify_all();
    }
}

class Helpers {
public:
    Helpers() {
        const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
        const size_t helpers = std::min(cores - 1, kMaxHelpers);
        for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
    }
    // The jthreads stop and join here; no job runs at process exit.
    ~Helpers() = default;

    size_t lanes() const noexcept { return threads_.size() + 1; }

    void run(size_t count, const std::function<void(size_t)>& work) {
        if (threads_.empty() || count < 2) {
            for (size_t i = 0; i < count; ++i) work(i);
            return;
        }
        const auto job = std::make_shared<Job>(count, work);
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_all();
        takeSlices(*job);
        {
            std::lock_guard lock(mutex_);
            std::erase(jobs_, job);
        }
        for (size_t done; (done = job->finished.load(std::memory_order_acquire)) != count;)
            job->finished.wait(done, std::memory_order_acquire);
        // A helper that still holds the job finds no slice left in it: its
        // reference keeps the job alive, and work is not called again.
    }

private:
    void serve(std::stop_token stop) {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                if (!wake_.wait(lock, stop, [this] { return dropTakenJobs(); })) return;
                job = jobs_.front();
            }
            takeSlices(*job);
        }
    }

    // Drops the front jobs whose slices are all taken; answers whether one
    // with slices left remains.
    bool dropTakenJobs() {
        while (!jobs_.empty() && jobs_.front()->next.load(std::memory_order_relaxed) >= jobs_.front()->count)
            jobs_.pop_front();
        return !jobs_.empty();
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::jthread> threads_;  // last: stopped and joined first
};

Helpers& helpers() {
    static Helpers shared;
    return shared;
}

}  // namespace

void runParallelSlices(size_t count, const std::function<void(size_t)>& work) { helpers().run(count, work); }

size_t parallelSliceLanes() { return helpers().lanes(); }

}  // namespace tessarine
