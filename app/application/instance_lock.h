#pragma once

#include <optional>
#include <string>

namespace tessarine {

// The folder of the per-user instance files: XDG_RUNTIME_DIR when it names
// a folder of this user closed to others; none otherwise.
std::optional<std::string> instanceRuntimeFolder();
// "<runtime folder>/com.ombrix.tessarinemount.instance.lock", else (no
// runtime folder) "/tmp/com.ombrix.tessarinemount.<uid>.instance.lock".
std::string instanceLockPath();
// The running instance's request socket, beside the lock (".instance.sock").
std::string instanceSocketPath();

// The advisory lock that keeps one windowed application per user. It owns
// its descriptor: when the object goes it unlocks and closes it. The file's
// content is never read or written and the file is never removed.
class AppInstanceLock {
public:
    // Opens `path` without following a link, close-on-exec, 0600, and takes
    // an exclusive lock without waiting. None when the file cannot be opened,
    // is not a regular file of this user with one link, or is locked.
    static std::optional<AppInstanceLock> acquire(const std::string& path = instanceLockPath());

    AppInstanceLock(AppInstanceLock&& other) noexcept;
    AppInstanceLock& operator=(AppInstanceLock&& other) noexcept;
    AppInstanceLock(const AppInstanceLock&) = delete;
    AppInstanceLock& operator=(const AppInstanceLock&) = delete;
    ~AppInstanceLock();

    int descriptor() const noexcept { return descriptor_; }

private:
    explicit AppInstanceLock(int descriptor) : descriptor_(descriptor) {}
    void release() noexcept;

    int descriptor_ = -1;
};

}  // namespace tessarine
