/*
 * Carries out one change or add of a storage password, and describes a storage file for the
 * library. The task checks the request, then moves it to the blocking pool, where the fingerprint
 * and the saved password are read before the engine writes. The engine work takes one of several
 * routes, by operation and by the credentials in the request. Only after it succeeds is the saved
 * password moved to the fingerprint the file has then, so a failed operation leaves the saved
 * record as it was.
 */
#include "app/ui/storagekeys/storage_password_operations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QCoro/QCoroTask>

#include <cerrno>
#include <span>

#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/runtime/secret_string.h"
#include "app/settings/important_notification_center.h"
#include "app/ui/storagekeys/engine_credentials.h"
#include "app/volumes/container_password_change_error.h"
#include "app/volumes/smb_write_policy.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "base/values/storage_names.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

using ChangeError = ContainerPasswordChangeError;

// A view, not a copy: the string must outlive the span. The length comes from size(), so a zero
// byte inside the password counts and an empty password gives an empty span.
std::span<const uint8_t> utf8Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Picks the engine call by what the request holds: a hidden credential means a new password for
// the hidden part, protected credentials alone mean a main password that keeps them intact, and
// neither means a plain add. The hidden test comes first because such a request may carry
// protected credentials too.
void addPasswordOnDescriptor(int fd, const StoragePasswordRequest& request, const StoragePasswordEngine& engine) {
    const TVCSectorOpenCancellation* token = request.cancellation.get();
    const StorageHiddenCredential main{request.currentPassword, request.currentKeyFiles, {}};
    const StorageHiddenCredential added{request.newPassword, request.newKeyFiles, {}};
    // Wipes the passwords in the list on the way out, also when opening a key file or the engine
    // throws.
    struct WipedList {
        std::vector<StorageHiddenCredential> list;
        ~WipedList() {
            for (StorageHiddenCredential& credential : list) wipeSecret(credential.password);
        }
    } credentials;
    if (request.hidden) {
        // The order is what the indexes below rely on: main, hidden, added, then the protected
        // ones. With two protected credentials the list has five entries and subspan(3) gives the
        // last two; with none it has three and subspan(3) is empty.
        credentials.list = {main, *request.hidden, added};
        credentials.list.insert(credentials.list.end(), request.protectedCredentials.begin(),
                                request.protectedCredentials.end());
        withOpenCredentials(credentials.list, [&](std::span<const TVCCredential> open) {
            engine.addHiddenPassword(fd, open[0], open[1], open[2], open.subspan(3), token);
        });
    } else if (!request.protectedCredentials.empty()) {
        // No hidden entry here, so the protected credentials start at index 2 instead of 3.
        credentials.list = {main, added};
        credentials.list.insert(credentials.list.end(), request.protectedCredentials.begin(),
                                request.protectedCredentials.end());
        withOpenCredentials(credentials.list, [&](std::span<const TVCCredential> open) {
            engine.addMainPassword(fd, open[0], open[1], open.subspan(2), token);
        });
    } else {
        withAddedPasswordKeyFileDescriptors(
            request.currentKeyFiles, request.newKeyFiles,
            [&](std::span<const int32_t> currentKeys, std::span<const int32_t> addedKeys) {
                engine.addPassword(fd, utf8Bytes(request.currentPassword), currentKeys, utf8Bytes(request.newPassword),
                                   addedKeys, token);
            });
    }
}

// Only a change asks for the in-use mark here, and it does so before the engine touches the file.
// An add skips that question and hands the engine an open descriptor instead of the path.
void runEngineWork(const StoragePasswordRequest& request, const StoragePasswordEngine& engine) {
    const std::string& path = request.url.path();
    if (request.operation == StoragePasswordOperation::change) {
        if (std::optional<std::string> mark = engine.busiedName(path)) throw ChangeError::inUse(*mark);
        engine.changePassword(path, request.currentPassword, request.newPassword);
        return;
    }
    // O_NONBLOCK keeps the open from waiting on something like a pipe put at that path, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno);
    addPasswordOnDescriptor(fd.get(), request, engine);
}

// The saved password goes to the file's new fingerprint; the old record goes
// when the fingerprint changed, and also when the move fails.
void moveSavedPassword(const StoragePasswordRequest& request, const Uuid& oldFingerprint, const SecretText& saved) {
    const bool changing = request.operation == StoragePasswordOperation::change;
    const std::string& path = request.url.path();
    try {
        // Read again because the engine has just written the file. If the fingerprint went from A
        // to B, the password is saved under B and A is forgotten.
        const Uuid newFingerprint = StorageFileFingerprint(path).identifier();
        SavedPasswordStore::save(changing ? std::string_view(request.newPassword) : saved.view(), newFingerprint,
                                 request.url.lastPathComponent(), path);
        // With an unchanged fingerprint the save above replaced the record in place, and
        // forgetting it here would drop the password just saved.
        if (!(newFingerprint == oldFingerprint)) SavedPasswordStore::forget(oldFingerprint);
    } catch (const std::exception&) {
        SavedPasswordStore::forget(oldFingerprint);
        throw ChangeError(changing ? ChangeError::Kind::passwordChangedButSavedPasswordNotUpdated
                                   : ChangeError::Kind::passwordAddedButSavedPasswordNotUpdated);
    }
}

}  // namespace

// The order matters: the write policy is asked before anything else, and the old fingerprint and
// its password are read before the engine runs, since afterwards the file may no longer lead to
// the old record. Without a saved password nothing is stored, so a change never starts saving one
// by itself.
void applyStoragePasswordOperation(const StoragePasswordRequest& request, const StoragePasswordEngine& engine) {
    const std::string& path = request.url.path();
    requireWritable(path);
    const Uuid oldFingerprint = StorageFileFingerprint(path).identifier();
    const std::optional<SecretText> saved = SavedPasswordStore::password(oldFingerprint);
    try {
        runEngineWork(request, engine);
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::invalidPassword) {
            throw ChangeError(ChangeError::Kind::incorrectCurrentPassword);
        }
        throw;
    } catch (const TVCSectorFailure& failure) {
        // The engine reports a wrong password through two unrelated handlers' types; both become
        // the same error for the sheet, and other failures pass through unchanged.
        if (failure.isInvalidPassword()) throw ChangeError(ChangeError::Kind::incorrectCurrentPassword);
        throw;
    }
    if (saved) moveSavedPassword(request, oldFingerprint, *saved);
}

// Takes its arguments by value because they must survive the suspension. The checks run before any
// work is queued, and a failed one reaches the caller when it awaits the task.
QCoro::Task<> storagePasswordOperationTask(StoragePasswordRequest request,
                                           std::shared_ptr<const StoragePasswordEngine> engine) {
    if (request.operation == StoragePasswordOperation::add) {
        if (!hasContainerExtension(request.url.path()))
            throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
    }
    StorageBuildPolicy::requireContainerMutation();
    // Lives in the coroutine until the awaited work has ended, by success or by exception, so the
    // operation stays counted for that whole time.
    const StorageOperationScope counted;
    auto work = [request = std::move(request), engine = std::move(engine)] {
        applyStoragePasswordOperation(request, *engine);
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

// Only the address of the center is kept, so the center must outlive the returned function.
ChangeStoragePasswordModel::NotifyImportantEvent postImportantEvent(ImportantNotificationCenter& center) {
    return [held = &center](const ImportantNotificationEvent& event) { held->post(event); };
}

// The checks, the fingerprint and lastKnownPath use the resolved path, while the item's url stays
// the one that was chosen. An empty cloud folder test skips that check.
SavedStorageItem savedStorageItem(const StorageURL& localFile, StorageCreationType storageType,
                                  const CloudSyncFolderTest& isInCloudSyncFolder) {
    const std::string resolved = VolumeManager::resolvedRealPath(localFile);
    if (isInCloudSyncFolder && isInCloudSyncFolder(normalizePath(resolved))) {
        throw ChangeError(ChangeError::Kind::localFileRequired);
    }
    struct stat status {};
    if (::stat(resolved.c_str(), &status) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file is as missing as
        // with ENOENT. Other failures, such as a refused access, keep their system error.
        if (errno == ENOENT || errno == ENOTDIR)
            throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::fileNotFound);
        throw PlatformError::posix(errno);
    }
    if (!S_ISREG(status.st_mode)) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
    SavedStorageItem item;
    item.id = StorageFileFingerprint(resolved).identifier();
    item.url = localFile;
    item.lastKnownPath = resolved;
    item.storageType = storageType;
    item.hasSavedPassword = SavedPasswordStore::hasPassword(item.id);
    return item;
}

}  // namespace tessarine
