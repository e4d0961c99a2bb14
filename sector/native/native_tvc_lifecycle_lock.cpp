/*
 * Takes a per-request flock on a file in the private session folder and holds it for as long as
 * its descriptor stays open. Acquiring opens the folder, opens or makes the file relative to it,
 * checks the file, then locks without waiting. The descriptor lives in a shared state, so an
 * explicit release and the queued clean-up after destruction can both run and just one of them
 * closes it.
 */
#include "sector/native/native_tvc_lifecycle_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errors/platform_error.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/thread/main_thread.h"
#include "sector/native/native_tvc_folder.h"

namespace tessarine {
namespace {

void releaseState(NativeTVCLifecycleLock::State& state) {
    int descriptor;
    {
        // The descriptor is swapped for -1 under the mutex, so of two racing releases one gets the
        // number and the other gets -1. Closing twice could hit an unrelated file that had since
        // been given the same number.
        std::lock_guard guard(state.lock);
        descriptor = state.descriptor;
        state.descriptor = -1;
    }
    if (descriptor != -1) ::close(descriptor);
}

// 0 when the lock could be taken, else the error number.
int checkAndLock(int file) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        status.st_nlink != 1 || (status.st_mode & 0777) != 0600)
        return ESTALE;
    // flock belongs to the open file, not the process, so a second acquire in this same process
    // gets EBUSY as well.
    if (::flock(file, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
    return 0;
}

}  // namespace

NativeTVCLifecycleLock::NativeTVCLifecycleLock(int descriptor) : state_(std::make_shared<State>()) {
    state_->descriptor = descriptor;
}

std::shared_ptr<NativeTVCLifecycleLock> NativeTVCLifecycleLock::acquire(const StorageURL& directory,
                                                                        const Uuid& requestID) {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
    if (!directory.isFileURL()) throw PlatformError::posix(EINVAL);
    const int folder = nativefolder::openPrivateFolder(directory.path());
    const std::string name = requestID.text() + ".lock";
    const int file = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Saved at once, since closing the folder may change errno.
    const int openError = errno;
    ::close(folder);
    if (file < 0) throw PlatformError::posix(openError);
    if (const int code = checkAndLock(file); code != 0) {
        ::close(file);
        throw PlatformError::posix(code);
    }
    try {
        return std::shared_ptr<NativeTVCLifecycleLock>(new NativeTVCLifecycleLock(file));
    } catch (...) {
        ::close(file);
        throw;
    }
}

void NativeTVCLifecycleLock::release() { releaseState(*state_); }

NativeTVCLifecycleLock::~NativeTVCLifecycleLock() {
    // The block holds the state, not this object, which is gone by the time it runs.
    utilityQueue().async([state = state_] { releaseState(*state); });
}

}  // namespace tessarine
