#include "app/volumes/native/native_lifecycle_owner_spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"
#include "platform/files/unique_fd.h"
#include "registry/hand_over_records.h"

namespace tessarine {

std::shared_ptr<NativeTVCLifecycleLock> acquireNativeLifecycleLock(const StorageURL& recordURL, const Uuid& requestID) {
    return NativeTVCLifecycleLock::acquire(recordURL.deletingLastPathComponent(), requestID);
}

std::shared_ptr<NativeTVCLifecycleOwner> spawnNativeLifecycleOwner(const StorageURL& directory, const Uuid& requestID,
                                                                   std::shared_ptr<NativeTVCLifecycleOwner> existing,
                                                                   const std::string& executable) {
    std::shared_ptr<NativeTVCLifecycleLock> lock;
    bool acquired = false;
    if (existing) {
        if (existing->isRunning()) return existing;
        existing->closeInput();
        lock = existing->resourceLock();
    }
    if (!lock) {
        lock = NativeTVCLifecycleLock::acquire(directory, requestID);
        acquired = true;
    }
    try {
        if (::access(executable.c_str(), X_OK) != 0) throw PlatformError::posix(ESTALE);
        const std::optional<SectorProbeWorkerIdentity> identity = SectorProbeWorkerIdentity::forProcess(::getpid());
        if (!identity) throw PlatformError::posix(ESTALE);
        const std::string json = identity->encode();
        const std::vector<std::string> arguments = NativeTVCLifecycleOwner::retireArguments(
            requestID, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));

        const std::string logPath = directory.path() + "/" + requestID.text() + ".owner.log";
        UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!log.valid()) throw PlatformError::posix(EIO);

        std::shared_ptr<NativeTVCLifecycleOwner> owner =
            NativeTVCLifecycleOwner::start(executable, arguments, log.get(), lock);
        if (existing) existing->passLockOn();
        return owner;
    } catch (...) {
        if (acquired) lock->release();
        throw;
    }
}

std::shared_ptr<NativeTVCLifecycleOwner> startNativeLifecycleOwner(const StorageURL& recordURL, const Uuid& requestID,
                                                                   std::shared_ptr<NativeTVCLifecycleOwner> existing,
                                                                   const std::string& executable) {
    return spawnNativeLifecycleOwner(recordURL.deletingLastPathComponent(), requestID, std::move(existing), executable);
}

QCoro::Task<std::shared_ptr<NativeTVCLifecycleOwner>> launchNativeLifecycleOwner(
    StorageURL recordURL, Uuid requestID, std::shared_ptr<NativeTVCLifecycleOwner> existing, std::string executable) {
    auto start = [recordURL = std::move(recordURL), requestID, existing = std::move(existing),
                  executable = std::move(executable)] {
        return startNativeLifecycleOwner(recordURL, requestID, existing, executable);
    };
    QCoro::Task<std::shared_ptr<NativeTVCLifecycleOwner>> starting =
        runBlockingWork(WorkPriority::userInitiated, std::move(start));
    co_return co_await std::move(starting);
}

}  // namespace tessarine
