#pragma once

#include <memory>
#include <mutex>

#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// The exclusive advisory lock (flock) on "<request UUID>.lock" in the session
// folder that names the one process owning a native session's record. The
// lock file is made when missing and never removed: removing a file that
// another process may be waiting on would split the ownership. The system
// drops the lock by itself when the holding process ends.
class NativeTVCLifecycleLock {
public:
    // Shared with the clean-up that runs when the last reference goes.
    struct State {
        std::mutex lock;
        int descriptor = -1;  // the open lock file, -1 once released
    };

    // Throws PlatformError (POSIX): EDEADLK on the main thread, EINVAL for a
    // folder that is not a file URL, EACCES for a folder not owned by the
    // real user or open to group or others, ESTALE for a lock file that is
    // not a regular file of the user with one link and mode exactly 0600,
    // EBUSY while another open file holds the lock, else the failing call's
    // error number. A failed acquire leaves no descriptor open.
    static std::shared_ptr<NativeTVCLifecycleLock> acquire(const StorageURL& directory, const Uuid& requestID);

    // Drops the lock; a second call does nothing.
    void release();

    // Drops the lock on the utility queue without waiting for it.
    ~NativeTVCLifecycleLock();

    NativeTVCLifecycleLock(const NativeTVCLifecycleLock&) = delete;
    NativeTVCLifecycleLock& operator=(const NativeTVCLifecycleLock&) = delete;

private:
    explicit NativeTVCLifecycleLock(int descriptor);

    std::shared_ptr<State> state_;
};

}  // namespace tessarine
