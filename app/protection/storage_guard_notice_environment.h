#pragma once

// Whether a protection warning may be shown now, from logind's view of the
// seats: the console user is the user of the active session on "seat0".
// Both questions block on logind's state files; never ask on the main actor.

namespace tessarine {

struct StorageGuardNoticeUIEnvironment {
    // An authorization dialog cannot be told apart on Linux: `authorization`
    // is never observed here; the wait still handles it like the others.
    enum class Observation { clear, authorization, unavailable, inactiveSession };

    // `clear` when this user's session is the active one on seat0 (the
    // process's own session, or the user's display session when the process
    // runs outside any), `unavailable` when logind cannot be read, else
    // `inactiveSession`. Stops the process when called on the main actor.
    static Observation current();
};

// The log name of an observation.
const char* rawName(StorageGuardNoticeUIEnvironment::Observation observation) noexcept;

// Whether the user of seat0's active session is this process's real user.
bool consoleSessionIsOwn();

}  // namespace tessarine
