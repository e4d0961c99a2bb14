#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessarine {

// A serial executor: one worker thread runs submitted work in FIFO order.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();  // runs what is queued, then joins the worker

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it (never call from the queue itself).
    void sync(const std::function<void()>& work);
    // Waits until everything submitted so far has run.
    void drain();
    bool isCurrent() const noexcept;

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

// The process-wide queue of utility priority.
SerialQueue& utilityQueue();

}  // namespace tessarine
