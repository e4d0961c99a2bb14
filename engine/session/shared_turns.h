#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tessarine {

// Short requests of many threads that each need a turn of one lock (a
// session's one-turn first reads of small files). The thread that finds
// nobody serving serves what is queued, its own request and others', a batch
// to a turn; the others sleep until theirs is done. A turn handed from one
// thread to the next waits for that thread to wake, which takes longer than
// such a request: served in batches, the lock goes on working while they wake.
class SharedTurns {
public:
    class Request {
    public:
        // Runs the request and keeps its result or its error.
        virtual void serve() noexcept = 0;

    protected:
        Request() = default;
        ~Request() = default;

    private:
        friend class SharedTurns;
        enum class State { queued, served, serving };
        State state_ = State::queued;
        std::condition_variable woken_;
    };

    // A batch waits for one turn at most this long: a call that waits for
    // the lock waits at most this many small reads.
    static constexpr size_t kBatch = 16;

    // Serves the request, on this thread or on the one serving. turn(batch)
    // calls batch() once within one turn of the lock; a turn that throws
    // before it does leaves the queue to the next thread and throws here.
    template <class Turn>
    void run(Request& request, Turn&& turn) {
        if (!queue(request)) return;
        for (;;) {
            Batch batch;
            try {
                turn([&] { serveBatch(batch); });
            } catch (...) {
                finish(batch, request, true);
                throw;
            }
            if (finish(batch, request, false)) return;
        }
    }

private:
    struct Batch {
        Request* requests[kBatch];
        size_t count = 0;
    };

    // true: this thread serves now; false: another served the request.
    bool queue(Request& request);
    void serveBatch(Batch& batch);
    // Wakes the batch's served requests; true when this thread is done
    // serving, which hands the queue to its first waiter.
    bool finish(const Batch& batch, Request& own, bool failed);

    std::mutex state_;
    std::deque<Request*> queue_;
    bool serving_ = false;
};

}  // namespace tessarine
