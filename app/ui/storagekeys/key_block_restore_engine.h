#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/interface/open/tvc_sector_open_cancellation.h"

namespace tessarine {

// A prepared header restore behind its two steps, shared by whoever holds
// it; blocking, never on the main thread.
class KeyBlockRestorePlan {
public:
    virtual ~KeyBlockRestorePlan() = default;

    virtual void commit() const = 0;
    virtual void discard() const = 0;
};

// The engine work of the key-block restore. The live class calls the built
// engine, whose header restore this build refuses; tests give a recording
// one.
class KeyBlockRestoreEngine {
public:
    virtual ~KeyBlockRestoreEngine() = default;

    // The plan for the container open for reading and writing on `fd` and the
    // backup open read-only on `backup`; the key files are open read-only.
    // Blocking; CancellationError once the token was cancelled.
    virtual std::shared_ptr<const KeyBlockRestorePlan> prepare(int fd, int backup, std::span<const uint8_t> password,
                                                               std::span<const int32_t> keyFiles,
                                                               const TVCSectorOpenCancellation* cancellation) const = 0;
};

}  // namespace tessarine
