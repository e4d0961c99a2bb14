#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

namespace tessarine::testing {

// Runs the main actor's event loop until `done` holds, or a minute passed;
// answers `done()`. processEvents returns at once when nothing is pending, so
// the wait is bounded by the clock: a count of turns would run out in a
// fraction of a second while a loaded machine still works on what is awaited.
inline bool pumpEventsUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

}  // namespace tessarine::testing
