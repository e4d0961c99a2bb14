#pragma once

#include <stop_token>

#include "base/errors/cancellation_error.h"

namespace tessarine {

// The application's main actor is the Qt main thread and its event loop.
// Registers the calling thread as the process's main thread; call it right
// after the QCoreApplication (or QApplication) is made, on its thread.
void registerMainActor();

// Whether the caller runs on the registered main thread.
bool isOnMainActor() noexcept;

// Throws the one CancellationError (the engine's) when a stop was requested.
inline void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace tessarine
