/*
 * Supplies the system clock, read from steady_clock, so changes to the wall time do not move it.
 */
#include "platform/dispatch/monotonic_clock.h"

namespace tessarine {

namespace {

class SystemMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    bool isSystem() const override { return true; }
};

}  // namespace

// One shared instance, created on first use; initialization of the static is thread-safe.
std::shared_ptr<MonotonicClock> MonotonicClock::system() {
    static const auto clock = std::make_shared<SystemMonotonicClock>();
    return clock;
}

}  // namespace tessarine
