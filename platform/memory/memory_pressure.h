#pragma once

// Memory pressure as the system reports it: warning (some tasks stall on
// memory) and critical (all do). While the pressure lasts the event comes
// again (from the kernel's triggers at most once a second, from the polled
// averages once an interval); there is no event for its end. Handlers run on
// a serial queue, the utility queue unless a source is given another; tests
// publish through the fake.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/serial_queue.h"

namespace tessarine {

enum class MemoryPressureLevel { warning, critical };

// Keeps a handler subscribed; once destroyed (or reset) the handler no
// longer runs. Destroyed from inside the handler, the current call finishes.
class MemoryPressureSubscription {
public:
    struct Slot;
    MemoryPressureSubscription() = default;
    explicit MemoryPressureSubscription(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    MemoryPressureSubscription(MemoryPressureSubscription&&) noexcept = default;
    MemoryPressureSubscription& operator=(MemoryPressureSubscription&& other) noexcept;
    MemoryPressureSubscription(const MemoryPressureSubscription&) = delete;
    MemoryPressureSubscription& operator=(const MemoryPressureSubscription&) = delete;
    ~MemoryPressureSubscription() { reset(); }

    void reset();

private:
    std::shared_ptr<Slot> slot_;
};

class MemoryPressureSource {
public:
    using Handler = std::function<void(MemoryPressureLevel)>;

    virtual ~MemoryPressureSource() = default;
    MemoryPressureSource(const MemoryPressureSource&) = delete;
    MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

    // Every event from now on reaches `handler` on the source's queue, until
    // the answer is destroyed. Any thread.
    [[nodiscard]] MemoryPressureSubscription subscribe(Handler handler);

protected:
    explicit MemoryPressureSource(SerialQueue& queue) : queue_(queue) {}
    // Queues one call of every current handler. Any thread.
    void publish(MemoryPressureLevel level);

private:
    SerialQueue& queue_;
    std::mutex lock_;
    std::vector<std::weak_ptr<MemoryPressureSubscription::Slot>> slots_;
};

// The process's source over the kernel's pressure stall information
// (/proc/pressure/memory), made and started on first use.
MemoryPressureSource& systemMemoryPressureSource();

}  // namespace tessarine
