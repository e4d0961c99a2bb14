#pragma once

namespace tessarine {

// The process's main thread, as registered at start. A process that registers
// none has no main thread, and isCurrent() is false everywhere.
class MainThread {
public:
    static void registerCurrent() noexcept;
    static bool isCurrent() noexcept;
    // Forget the registration (tests that register their own thread).
    static void unregister() noexcept;
};

}  // namespace tessarine
