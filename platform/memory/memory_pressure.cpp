#include "platform/memory/memory_pressure.h"

#include <mutex>

#include "platform/memory/pressure_stall_source.h"

namespace tessarine {

// Recursive, so that a handler may end its own subscription.
struct MemoryPressureSubscription::Slot {
    std::recursive_mutex lock;
    MemoryPressureSource::Handler handler;
    bool active = true;
};

MemoryPressureSubscription& MemoryPressureSubscription::operator=(MemoryPressureSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

void MemoryPressureSubscription::reset() {
    if (!slot_) return;
    {
        // Waits for a call in progress on the queue; the handler itself is
        // released with the last delivery that holds the slot.
        const std::lock_guard guard(slot_->lock);
        slot_->active = false;
    }
    slot_.reset();
}

MemoryPressureSubscription MemoryPressureSource::subscribe(Handler handler) {
    auto slot = std::make_shared<MemoryPressureSubscription::Slot>();
    slot->handler = std::move(handler);
    const std::lock_guard guard(lock_);
    std::erase_if(slots_, [](const auto& weak) { return weak.expired(); });
    slots_.push_back(slot);
    return MemoryPressureSubscription(std::move(slot));
}

void MemoryPressureSource::publish(MemoryPressureLevel level) {
    std::vector<std::shared_ptr<MemoryPressureSubscription::Slot>> current;
    {
        const std::lock_guard guard(lock_);
        std::erase_if(slots_, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : slots_)
            if (auto slot = weak.lock()) current.push_back(std::move(slot));
    }
    if (current.empty()) return;
    queue_.async([current = std::move(current), level] {
        for (const auto& slot : current) {
            const std::lock_guard guard(slot->lock);
            if (slot->active) slot->handler(level);
        }
    });
}

MemoryPressureSource& systemMemoryPressureSource() {
    static PressureStallMemorySource source(PressureStallMemorySource::Settings{});
    return source;
}

}  // namespace tessarine
