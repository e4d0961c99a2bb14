/*
 * Decides whether a storage on an SMB share may be written and changes the setting behind that.
 * Two static values keep storage operations and setting changes apart: an operation cannot start
 * while a change runs, and a change cannot start while operations are counted. requireWritable
 * checks one path against the file system type and the setting.
 */
#include "app/volumes/smb_write_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>

#include "app/runtime/blocking_work.h"
#include "app/volumes/volume_manager.h"
#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/files/file_system_type_name.h"

namespace tessarine {
namespace {

constexpr std::string_view kSMBTypeName = "smbfs";

// Marks a change of the SMB setting from its first checks to its end, on
// every path.
class SMBSettingChange {
public:
    SMBSettingChange() {
        // Throwing from the constructor means the destructor never runs, so a refused second
        // change does not clear the flag of the one in progress.
        if (StorageOperationScope::smbSettingChangeInProgress || StorageOperationScope::activeStorageOperations != 0)
            throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::operationInProgress);
        StorageOperationScope::smbSettingChangeInProgress = true;
    }
    ~SMBSettingChange() { StorageOperationScope::smbSettingChangeInProgress = false; }
    SMBSettingChange(const SMBSettingChange&) = delete;
    SMBSettingChange& operator=(const SMBSettingChange&) = delete;
};

bool isSMBTypeName(const std::string& path) {
    // O_PATH identifies the file without opening it for reading, so no read permission on the file
    // itself is needed.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) throw PlatformError::posix(errno);
    std::string name;
    const int failure = fileSystemTypeName(fd, name);
    ::close(fd);
    if (failure != 0) throw PlatformError::posix(failure);
    return name == kSMBTypeName;
}

}  // namespace

int64_t StorageOperationScope::activeStorageOperations = 0;
bool StorageOperationScope::smbSettingChangeInProgress = false;

std::string SMBAccessPolicyError::description() const {
    const char* key = "";
    switch (kind_) {
        case Kind::writesDisabled:
            key =
                "Writing to SMB storages is disabled. Enable Allow writing to SMB storages in Settings after "
                "reviewing the overwrite warning.";
            break;
        case Kind::ejectWritableStorages:
            key =
                "Safely eject the writable SMB storages before disabling SMB writing. No storage has been forcibly "
                "ejected and the setting has not changed.";
            break;
        case Kind::operationInProgress:
            key = "Wait for the current storage operation to finish, then change the SMB setting again.";
            break;
    }
    // The English text doubles as the translation key and is returned as it stands when no
    // translation is found, so rewording it also needs the translations updated.
    return QCoreApplication::translate("SMBAccessPolicyError", key).toStdString();
}

UserDefaults standardDefaultsProvider() { return UserDefaults::standard(); }

bool smbWritesAllowed(const DefaultsProvider& defaults) {
    // A setting that was never stored counts as not allowed.
    return StorageBuildPolicy::allowsSMBStorageAccess() &&
           defaults().boolValue(UserDefaults::kAllowSMBStorageWrites).value_or(false);
}

StorageOperationScope::StorageOperationScope() {
    // The check precedes the increment because a throwing constructor gets no destructor call,
    // which would leave the count raised.
    if (smbSettingChangeInProgress) throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::operationInProgress);
    ++activeStorageOperations;
}

void requireWritable(const std::string& path, const DefaultsProvider& defaults) {
    StorageBuildPolicy::requireContainerMutation();
    // A path on another file system type returns here, so the SMB setting is not even read for it.
    if (!isSMBTypeName(path)) return;
    if (smbWritesAllowed(defaults)) return;
    throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled);
}

QCoro::Task<> setSMBWritesAllowed(bool allowed, DefaultsProvider defaults, VolumeManager& manager) {
    if (!StorageBuildPolicy::allowsSMBStorageAccess())
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::networkStorageUnavailable);
    // Lives in the coroutine's frame, so the flag stays set across both waits below; no operation
    // scope can begin between the look at the mounts and the stored value.
    SMBSettingChange change;
    // Only switching writing off looks for mounts; a refusal leaves the stored setting untouched.
    if (!allowed) {
        QCoro::Task<bool> looking = manager.attachedAndModuleMounts();
        if (const bool mounted = co_await std::move(looking); mounted)
            throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::ejectWritableStorages);
    }
    auto write = [allowed, defaults = std::move(defaults)] {
        defaults().set(UserDefaults::kAllowSMBStorageWrites, allowed);
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(write));
}

}  // namespace tessarine
