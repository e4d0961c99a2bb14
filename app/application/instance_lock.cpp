/*
 * Names the per-user lock and socket files and holds the lock on an open descriptor. Both paths
 * come from the same folder choice, made anew on each call, so the lock and the socket sit
 * together while the runtime folder stays as it is. The lock object moves but is not copied, and
 * -1 marks one that holds nothing.
 */
#include "app/application/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/files/user_folders.h"

namespace tessarine {
namespace {

constexpr const char* kInstanceFilePrefix = "com.ombrix.tessarinemount.";

// The folder for `suffix` ("lock", "sock"): the runtime folder's name has no
// user id, the shared /tmp one carries it.
std::string instanceFilePath(const std::string& suffix) {
    if (const std::optional<std::string> folder = instanceRuntimeFolder())
        return *folder + "/" + kInstanceFilePrefix + "instance." + suffix;
    return std::string("/tmp/") + kInstanceFilePrefix + std::to_string(::getuid()) + ".instance." + suffix;
}

}  // namespace

std::optional<std::string> instanceRuntimeFolder() {
    const std::string folder = userRuntimeFolder();
    if (folder.empty()) return std::nullopt;
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) return std::nullopt;
    // A permission bit for group or others refuses the folder: 0700 passes, 0750 leaves 050 and
    // does not.
    if (facts.st_uid != ::getuid() || (facts.st_mode & 077) != 0) return std::nullopt;
    return folder;
}

std::string instanceLockPath() { return instanceFilePath("lock"); }
std::string instanceSocketPath() { return instanceFilePath("sock"); }

std::optional<AppInstanceLock> AppInstanceLock::acquire(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return std::nullopt;
    // Someone else's file (or a second name of one) is no lock of ours.
    struct stat facts {};
    // The facts come from the open descriptor, so they describe the file that gets locked even if
    // the path is renamed meanwhile. LOCK_NB makes a second instance fail at once instead of
    // waiting.
    if (::fstat(descriptor, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::getuid() ||
        facts.st_nlink != 1 || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return std::nullopt;
    }
    return AppInstanceLock(descriptor);
}

AppInstanceLock::AppInstanceLock(AppInstanceLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

AppInstanceLock& AppInstanceLock::operator=(AppInstanceLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first; overwriting its descriptor would leave it locked until
        // the process ends.
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

AppInstanceLock::~AppInstanceLock() { release(); }

void AppInstanceLock::release() noexcept {
    if (descriptor_ < 0) return;
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace tessarine
