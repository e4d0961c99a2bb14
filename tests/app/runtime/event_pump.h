#pragma once

#include <QCoreApplication>

#include <functional>

namespace tessarine::testing {

// Runs the main actor's event loop until `done` holds (or a generous number
// of turns passed); answers `done()`.
inline bool pumpEventsUntil(const std::function<bool()>& done) {
    for (int turn = 0; turn < 200000 && !done(); ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

}  // namespace tessarine::testing
