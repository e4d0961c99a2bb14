/*
 * Supplies the coordinator with what it needs from the running system: saved passwords, file
 * identities, alerts, reveals and sidebar state. File and password-store reads are sent to
 * blocking work and awaited, so the calling thread is not held up, while alerts run modally and
 * return their answer directly. Files chosen for an operation window are checked in steps, by
 * type, then by whether a cloud drive holds them, and are read last.
 */
#include "app/ui/windows/live_window_coordinator_services.h"

#include "app/cloud/domain/cloud_domain.h"
#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/runtime/blocking_work.h"
#include "app/settings/cloud_sync_folders.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/error_alert.h"
#include "app/volumes/container_password_change_error.h"
#include "app/volumes/file_provider_item.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "base/values/storage_names.h"
#include "findersync/volume_sidebar_store.h"

namespace tessarine {
namespace {

// The kind of storage a file chosen for an operation window is, by its extension.
StorageCreationType operationStorageType(const StorageURL& url, bool archivesSupported) {
    // The order decides which error is shown. A container passes even when archivesSupported is
    // false, because its extension is tested first. With that flag false, another storage
    // extension gives archiveRequiresMacOS27, while an extension known to neither test gives
    // unsupportedType.
    if (!url.isFileURL()) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
    if (hasContainerExtension(url.path())) return StorageCreationType::container;
    if (!hasStorageExtension(url.path()))
        throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType);
    if (!archivesSupported) throw SavedStorageLibraryError(SavedStorageLibraryError::Kind::archiveRequiresMacOS27);
    return StorageCreationType::archive;
}

// The library item of a local file chosen for an operation window. Blocking.
SavedStorageItem operationItem(const StorageURL& url, StorageCreationType type) {
    const UserDefaults defaults = UserDefaults::standard();
    // The callback borrows the local settings object, so it may be called only while this function
    // runs.
    return savedStorageItem(url, type,
                            [&defaults](const std::string& path) { return isInCloudSyncFolder(path, defaults); });
}

}  // namespace

LiveWindowCoordinatorServices::LiveWindowCoordinatorServices(const LiveWindowServices& services)
    : services_(services) {}

bool LiveWindowCoordinatorServices::supportsTVA() { return true; }

QCoro::Task<Uuid> LiveWindowCoordinatorServices::identifier(std::string path) {
    // The path is copied into the work, which then needs nothing from the services or the caller
    // while it runs.
    auto fingerprinting = [path] { return StorageFileFingerprint(path).identifier(); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(fingerprinting));
}

QCoro::Task<std::optional<std::string>> LiveWindowCoordinatorServices::savedPassword(Uuid identifier) {
    auto reading = [identifier]() -> std::optional<std::string> {
        // A store that cannot be read looks the same to the caller as one with no saved password:
        // both give nullopt, and no error is passed on.
        try {
            if (std::optional<SecretText> saved = SavedPasswordStore::password(identifier))
                return std::string(saved->view());
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(reading));
}

QCoro::Task<> LiveWindowCoordinatorServices::forgetPassword(Uuid identifier) {
    auto forgetting = [identifier] {
        // Forgetting is best effort: a failure of the store ends here, and the caller goes on as
        // after a success.
        try {
            SavedPasswordStore::forget(identifier);
        } catch (const std::exception&) {
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(forgetting));
}

void LiveWindowCoordinatorServices::notifyImportantEvent(const ImportantNotificationEvent& event) {
    // The qualification selects the free function; the bare name would call this member again.
    tessarine::notifyImportantEvent(event);
}

void LiveWindowCoordinatorServices::reveal(const std::string& path) {
    // Opens the path itself as a folder, unlike revealFile, which shows a file selected within its
    // folder.
    if (services_.workspace) services_.workspace->openFolder(path);
}

void LiveWindowCoordinatorServices::dismissPopover() { services_.application.dismissPopover(); }

void LiveWindowCoordinatorServices::present(ManagedWindow& window) { window.raise(); }

void LiveWindowCoordinatorServices::alert(const std::exception& error) {
    // The callback holds the application parts directly and not this object, so the settings
    // button does not depend on the services once the alert is up.
    WindowApplicationParts& application = services_.application;
    presentErrorAlert(services_.alerts, error, [&application] { application.openSettings(); });
}

QCoro::Task<std::optional<CloudObjectLocator>> LiveWindowCoordinatorServices::cloudStorageIdentity(std::string path) {
    return services_.cloudDomain.cloudStorageIdentity(StorageURL::fileURL(std::move(path)));
}

// A file of the cloud drives is the provider's copy, never one to rewrite.
// The members are read before the first wait: the coordinator may end the
// services while the item is made.
QCoro::Task<SavedStorageItem> LiveWindowCoordinatorServices::passwordChangeItem(StorageURL url,
                                                                                bool archivesSupported) {
    // The type is settled before the first wait, so an unsupported file is refused without asking
    // the domain about it.
    const StorageCreationType type = operationStorageType(url, archivesSupported);
    CloudDomain* domain = &services_.cloudDomain;
    // The callback captures the domain's address by value, because the question may go on after
    // this object has ended.
    QCoro::Task<bool> asking =
        isFileProviderItem(url, [domain](const StorageURL& item) { return domain->domainOfFile(item); });
    // Throwing here keeps a cloud copy from being read at all: the library item is made only for
    // files that pass.
    if (co_await std::move(asking))
        throw ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::localFileRequired);
    // The work gets its own copies of the URL and type, since it runs on another thread.
    auto reading = [url, type] { return operationItem(url, type); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(reading));
}

bool LiveWindowCoordinatorServices::confirmHeaderRestore() {
    // "Continue" is the second button, after "Cancel", so only that response confirms; whatever
    // else closes the alert counts as a refusal. The comparison relies on the button order in
    // headerRestoreConfirmation.
    return services_.alerts.runModal(headerRestoreConfirmation()) == kAlertSecondButtonResponse;
}

int LiveWindowCoordinatorServices::ask(const AlertContent& alert) { return services_.alerts.runModal(alert); }

void LiveWindowCoordinatorServices::revealFile(const std::string& path) {
    if (services_.workspace) services_.workspace->revealFiles({path});
}

QCoro::Task<std::optional<VolumeSidebarSnapshot>> LiveWindowCoordinatorServices::sidebarSnapshot() {
    // The snapshot is read as blocking work, and an empty result is passed on as it is.
    co_return co_await runBlockingWork(WorkPriority::userInitiated, [] { return readVolumeSidebarSnapshot(); });
}

std::string LiveWindowCoordinatorServices::sidebarMountRoot() { return tessarine::sidebarMountRoot(); }

}  // namespace tessarine
