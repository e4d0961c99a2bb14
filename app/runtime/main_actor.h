#pragma once

#include <exception>
#include <stop_token>

namespace tessarine {

// The application's main actor is the Qt main thread and its event loop.
// Registers the calling thread as the process's main thread; call it right
// after the QCoreApplication (or QApplication) is made, on its thread.
void registerMainActor();

// Whether the caller runs on the registered main thread.
bool isOnMainActor() noexcept;

// What an operation throws when its std::stop_token was stopped.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "the operation was cancelled"; }
};

// Throws CancellationError when a stop was requested.
inline void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace tessarine
