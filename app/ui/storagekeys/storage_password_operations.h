#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <string>

#include "app/ui/library/saved_storage_item.h"
#include "app/ui/library/saved_storage_library_error.h"
#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/storage_password_engine.h"
#include "app/ui/storagekeys/storage_password_request.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

class ImportantNotificationCenter;

// The storage work of one password operation, blocking, off the main actor:
// the write policy of the file, its fingerprint and saved password, the
// engine, then the saved password moved to the file's new fingerprint
// (the new password after a change, the saved one after an add). A wrong
// current password is ContainerPasswordChangeError incorrectCurrentPassword
// and leaves the saved password alone; a failed move forgets the old record
// and throws the *ButSavedPasswordNotUpdated error (the storage keeps the new
// password).
void applyStoragePasswordOperation(const StoragePasswordRequest& request, const StoragePasswordEngine& engine);

// On the main actor, inside the reservation: for an add a ".tvc" file (any
// case), the edition, the SMB setting's exclusion (counted while it runs),
// then applyStoragePasswordOperation on the user-initiated pool.
QCoro::Task<> storagePasswordOperationTask(StoragePasswordRequest request,
                                           std::shared_ptr<const StoragePasswordEngine> engine);

// The default notifier of the sheet: hands the event to `center` in a
// main-actor task of its own and returns at once.
ChangeStoragePasswordModel::NotifyImportantEvent postImportantEvent(ImportantNotificationCenter& center);

// Whether `path` lies in a folder that a cloud-sync client keeps (answered
// by the application's setting of such folders).
using CloudSyncFolderTest = std::function<bool(const std::string& path)>;

// The item of a storage file chosen outside the library: refuses a file in a
// cloud-sync folder (localFileRequired), a missing one (fileNotFound) and
// anything but a regular file (unsupportedType); its id is the file's
// fingerprint. Blocking, off the main actor.
SavedStorageItem savedStorageItem(const StorageURL& localFile, StorageCreationType storageType,
                                  const CloudSyncFolderTest& isInCloudSyncFolder);

}  // namespace tessarine
