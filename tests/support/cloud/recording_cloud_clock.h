#pragma once

#include <mutex>
#include <stop_token>
#include <vector>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_clock.h"

namespace tessarine::testing {

// A clock that stands still at `current` and records the waits asked of it
// instead of waiting.
class RecordingCloudClock final : public CloudClock {
public:
    CloudDate current = 0;

    CloudDate now() override { return current; }
    void sleep(double seconds, std::stop_token stop) override {
        {
            const std::lock_guard guard(lock_);
            waits_.push_back(seconds);
        }
        if (stop.stop_requested()) throw CancellationError();
    }
    std::vector<double> waits() const {
        const std::lock_guard guard(lock_);
        return waits_;
    }

private:
    mutable std::mutex lock_;
    std::vector<double> waits_;
};

}  // namespace tessarine::testing
