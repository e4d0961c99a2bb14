#pragma once

// Waiting for what other processes and threads finish in their own time.

#include <chrono>
#include <functional>
#include <thread>

namespace tessarine::testing {

// Whether `condition` holds within `limit`, asked again every few milliseconds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace tessarine::testing
