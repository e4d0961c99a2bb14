/*
 * Ejects a mounted storage and then removes its in-use mark if the caller's test recognises it as
 * its own. A Backing finds the mount in the table and holds its file open across the unmount, so
 * the later steps reach the same file even if its path changes. Clearing runs only after a
 * successful unmount and first rules out that the file is still mounted. The blocking steps go
 * through runBlockingWork, and the first failure of the unmount or the clearing is rethrown after
 * the descriptor is closed.
 */
#include "app/volumes/system/cli_storage_eject.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/busy_mark_operations.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/storage_session.h"
#include "platform/files/module_mounts.h"

namespace tessarine {
namespace {

std::optional<std::string> realPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string text(resolved);
    ::free(resolved);
    return text;
}

// The storage file of a mount entry; none when the table's name no longer
// leads to a file (a folder above it was renamed or moved since the mount).
std::optional<std::string> resolvedSource(const std::string& source, const CLIStorageEject::DeviceMap& devices) {
    // An unknown device throws EIO from sourcePath and passes through; only a name that leads
    // nowhere becomes an empty result.
    std::optional<std::string> path = CLIStorageEject::sourcePath(source, devices);
    if (!path) return std::nullopt;
    return realPath(*path);
}

}  // namespace

std::vector<MountEntry> CLIStorageEject::moduleMountEntries() {
    std::optional<ModuleMounts> table = currentModuleMounts();
    if (!table) throw PlatformError::posix(EIO);
    return std::move(table->mounts);
}

std::vector<CLIStorageEject::NativeMount> CLIStorageEject::fskitMounts() {
    std::vector<NativeMount> mounts;
    for (const MountEntry& entry : moduleMountEntries())
        mounts.push_back(
            {entry.mountPoint, entry.source, static_cast<int32_t>(entry.major), static_cast<int32_t>(entry.minor)});
    return mounts;
}

std::optional<std::string> CLIStorageEject::sourcePath(const std::string& source, const DeviceMap& devices) {
    // This test must precede the one for a leading slash, which would otherwise take a device name
    // for the storage file.
    if (source.rfind("/dev/", 0) == 0) {
        auto found = devices.find(source);
        if (found == devices.end()) throw PlatformError::posix(EIO);
        return found->second;
    }
    if (!source.empty() && source.front() == '/') return source;
    if (source.rfind("file://", 0) == 0) {
        const StorageURL url = StorageURL::fileURL(source.substr(7));
        if (!url.path().empty()) return url.path();
    }
    return std::nullopt;
}

// Looks the mount up, opens its file, then scans again to show that the mount stayed the same
// meanwhile. A destructor does not run for an object whose constructor throws, so each failure
// after the open closes the descriptor itself.
CLIStorageEject::Backing::Backing(const std::string& mountPoint, const DeviceMap& devices, const MountScan& scan) {
    std::optional<NativeMount> found;
    for (const NativeMount& mount : scan()) {
        if (mount.point == mountPoint) {
            found = mount;
            break;
        }
    }
    if (!found) throw PlatformError::posix(EINVAL);
    mount_ = *found;
    const std::optional<std::string> path = resolvedSource(found->source, devices);
    // The mount is ejected all the same; a file it cannot find holds no mark to clear.
    if (!path) return;

    const int access = StorageBuildPolicy::readOnlyMountsOnly() ? O_RDONLY : O_RDWR;
    int fd = ::open(path->c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    // A file that refuses writing is still opened for reading, so its identity can be held through
    // the unmount.
    if (fd < 0 && access != O_RDONLY) fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(EACCES);
    descriptor_ = fd;

    struct stat status {};
    // Only a regular file is accepted as backing.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        closeDescriptor();
        throw PlatformError::posix(EBUSY);
    }
    try {
        identity_ = descriptorIdentity(fd);
    } catch (...) {
        closeDescriptor();
        throw PlatformError::posix(EBUSY);
    }
    bool unchanged = false;
    try {
        // The whole entry is compared, not just the mount point, so another storage mounted at the
        // same place in between counts as a change.
        for (const NativeMount& mount : scan()) unchanged = unchanged || mount == *found;
    } catch (...) {
        closeDescriptor();
        throw;
    }
    if (!unchanged) {
        closeDescriptor();
        throw PlatformError::posix(EBUSY);
    }
}

CLIStorageEject::Backing::~Backing() { closeDescriptor(); }

void CLIStorageEject::Backing::closeDescriptor() {
    // Setting -1 afterwards makes a second call harmless; run closes explicitly and the destructor
    // calls this again.
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    descriptor_ = -1;
}

void CLIStorageEject::clearOwnInUseMark(const Backing& backing, const DeviceMap& devices, const MarkTest& isOwnMark,
                                        const MountScan& scan) {
    if (StorageBuildPolicy::readOnlyMountsOnly()) return;
    const std::vector<NativeMount> mounts = scan();
    for (const NativeMount& mount : mounts) {
        // The same mount point or the same pair of ids means the unmount has not taken effect, or
        // the place is taken again.
        if (mount.point == backing.mount().point ||
            (mount.id0 == backing.mount().id0 && mount.id1 == backing.mount().id1))
            throw PlatformError::posix(EBUSY);
    }
    // No descriptor means the constructor found no file, so there is no mark to reach.
    if (backing.descriptor() < 0) return;
    StorageSourceAccess::Identity now;
    try {
        now = descriptorIdentity(backing.descriptor());
    } catch (...) {
        throw PlatformError::posix(EIO);
    }
    if (!(now == backing.identity())) throw PlatformError::posix(EIO);
    // One file may back several mounts, and its mark must stay while another still uses it.
    // Identities are compared rather than paths, so a different name for the same file is noticed.
    // A source that cannot be examined stops the clearing, since it might be that file.
    for (const NativeMount& mount : mounts) {
        const std::optional<std::string> path = sourcePath(mount.source, devices);
        if (!path) continue;
        struct stat status {};
        if (::stat(path->c_str(), &status) != 0) throw PlatformError::posix(EIO);
        // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
        const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) throw PlatformError::posix(EIO);
        StorageSourceAccess::Identity other;
        try {
            other = descriptorIdentity(fd);
        } catch (...) {
            ::close(fd);
            throw PlatformError::posix(EIO);
        }
        ::close(fd);
        if (other == backing.identity()) throw PlatformError::posix(EBUSY);
    }

    // The engine reads marks through read-only descriptors: a read-only
    // reopening of the backing's own descriptor.
    auto readMark = [&] {
        const std::string self = "/proc/self/fd/" + std::to_string(backing.descriptor());
        const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader < 0) throw PlatformError::posix(EIO);
        try {
            std::optional<std::string> mark = StorageSession::busiedName(reader);
            ::close(reader);
            return mark;
        } catch (...) {
            ::close(reader);
            throw;
        }
    };
    const std::optional<std::string> mark = readMark();
    // A missing mark or one the test does not recognise ends the work without an error and stays
    // as it is.
    if (!mark || !isOwnMark(*mark)) return;
    StorageSession::setBusiedName(backing.descriptor(), std::nullopt);
    // Reading back confirms the clearing: a mark that is still present becomes EIO.
    if (readMark()) throw PlatformError::posix(EIO);
}

// Parameters are taken by value because the coroutine can outlive the caller's arguments across
// its suspensions.
QCoro::Task<> CLIStorageEject::run(std::string mountPoint, DeviceMap devices, MarkTest isOwnMark, Unmount unmount,
                                   MountScan scan) {
    auto open = [mountPoint, devices, scan] { return std::make_shared<Backing>(mountPoint, devices, scan); };
    std::shared_ptr<Backing> backing = co_await runBlockingWork(WorkPriority::userInitiated, std::move(open));

    std::exception_ptr failure;
    try {
        co_await unmount(StorageURL::fileURL(mountPoint));
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the exception is kept and rethrown
        // after the remaining awaits.
        failure = std::current_exception();
    }
    if (!failure) {
        try {
            auto verify = [backing, devices, isOwnMark, scan] {
                clearOwnInUseMark(*backing, devices, isOwnMark, scan);
            };
            co_await runBlockingWork(WorkPriority::userInitiated, std::move(verify));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Runs after success and failure alike. It closes the file on a worker, and the destructor
    // then finds nothing left to close.
    try {
        auto close = [backing] { backing->closeDescriptor(); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(close));
    } catch (...) {
        // A failed close is not reported.
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tessarine
