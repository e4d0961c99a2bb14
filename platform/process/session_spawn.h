#pragma once

#include <spawn.h>

namespace tessarine {

// Spawn attributes of a child that outlives the terminal its parent ran in: a
// session of its own (no controlling terminal, so neither the terminal's
// hang-up nor a signal to the parent's process group reaches it), no blocked
// signals, and the default action for the signals a parent may ignore or catch.
class SessionSpawnAttributes {
public:
    SessionSpawnAttributes();
    ~SessionSpawnAttributes();
    SessionSpawnAttributes(const SessionSpawnAttributes&) = delete;
    SessionSpawnAttributes& operator=(const SessionSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

}  // namespace tessarine
