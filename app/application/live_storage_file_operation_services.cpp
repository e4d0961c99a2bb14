/*
 * Answers what the storage file operation flow asks of the running system, each call handing over
 * to the part that knows the answer. Inspection and execution both go through the one guard
 * endpoint fixed at construction, while termination state comes from the volume manager and file
 * ownership from the cloud domain. The object keeps no state that changes between calls.
 */
#include "app/application/live_storage_file_operation_services.h"

#include "app/cloud/domain/cloud_domain.h"
#include "app/protection/storage_guard_deliveries.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "app/protection/trash_folder_resolution.h"
#include "app/settings/cloud_sync_folders.h"
#include "app/volumes/volume_manager.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

QCoro::Task<std::optional<std::string>> LiveStorageFileOperationServices::chooseDestination(std::string folder,
                                                                                            std::string name) {
    return chooseStorageDestination(std::move(folder), std::move(name));
}

bool LiveStorageFileOperationServices::isTerminating() { return manager_.isTerminating(); }

// Nothing: the windowed application brings no window forward for such a request.
void LiveStorageFileOperationServices::activate() {}

QCoro::Task<> LiveStorageFileOperationServices::inspect(StorageGuardOperationSpec spec) {
    // Not a coroutine itself: the task of the inspection is returned as it is, with the spec moved
    // into it, so no local of this function has to survive a suspension.
    return StorageGuardFileOperationInspection::run(endpoint_, std::move(spec));
}

void LiveStorageFileOperationServices::execute(std::shared_ptr<const StorageGuardOperationCapture> capture,
                                               std::shared_ptr<StorageGuardOperationTrace> trace) {
    // Returns nothing to wait for. The caller shares ownership of the capture and the trace, and
    // the trace is the one of the two that can be written through.
    executeStorageGuardOperation(endpoint_, std::move(capture), std::move(trace));
}

std::string LiveStorageFileOperationServices::resolveTrash(const std::string& path) {
    return resolveTrashDirectory(path);
}

bool LiveStorageFileOperationServices::isInCloudSyncFolder(const std::string& path) {
    // Qualified, since the member of the same name would otherwise hide the free function.
    return tessarine::isInCloudSyncFolder(path, UserDefaults::standard());
}

std::optional<std::string> LiveStorageFileOperationServices::fileProviderDomain(const StorageURL& url) {
    return domain_.domainOfFile(url);
}

}  // namespace tessarine
