#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/runtime/localized_error.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

class VolumeManager;

class SMBAccessPolicyError final : public ErrorOf<SMBAccessPolicyError, LocalizedError> {
public:
    enum class Kind { writesDisabled, ejectWritableStorages, operationInProgress };

    explicit SMBAccessPolicyError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineMount.SMBAccessPolicyError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

    friend bool operator==(const SMBAccessPolicyError& a, const SMBAccessPolicyError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The store the policy reads or writes "AllowSMBStorageWrites" in; the
// standard user defaults unless a caller gives its own.
using DefaultsProvider = std::function<UserDefaults()>;
UserDefaults standardDefaultsProvider();

// Whether storages on SMB shares may be changed: the edition allows SMB
// access (asked first: the setting is not read when it refuses) and the
// setting is true. Read at each use, never cached.
bool smbWritesAllowed(const DefaultsProvider& defaults = standardDefaultsProvider);

// One running storage operation (a local mount, a creation, a password
// operation). It refuses while the SMB setting changes and counts itself
// until it goes, on every path: a coroutine destroyed by cancellation
// destroys its scope too. The state is the main actor's alone.
class StorageOperationScope {
public:
    static int64_t activeStorageOperations;
    static bool smbSettingChangeInProgress;

    // Throws operationInProgress while the SMB setting changes.
    StorageOperationScope();
    ~StorageOperationScope() { --activeStorageOperations; }
    StorageOperationScope(const StorageOperationScope&) = delete;
    StorageOperationScope& operator=(const StorageOperationScope&) = delete;
};

// Returns when the storage file at `path` may be changed: throws the
// edition's readOnlyEdition before the file system is asked, the POSIX error
// of a file that cannot be examined, and writesDisabled for a file on an SMB
// share ("smbfs", exactly) unless SMB writes are allowed. The setting is read
// only for a file on an SMB share. Blocking; any thread.
void requireWritable(const std::string& path, const DefaultsProvider& defaults = standardDefaultsProvider);

// Changes "AllowSMBStorageWrites": refused by an edition without SMB access
// (networkStorageUnavailable) and while a storage operation or another
// change runs (operationInProgress). Turning writes off first asks the
// manager whether a writable storage on an SMB share is mounted
// (ejectWritableStorages when one is, its error when the question fails);
// nothing is ejected. The value is written off the main actor; storage
// operations are refused until the write is done. Main actor.
QCoro::Task<> setSMBWritesAllowed(bool allowed, DefaultsProvider defaults, VolumeManager& manager);

}  // namespace tessarine
