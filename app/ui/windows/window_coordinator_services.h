#pragma once

// What the window coordinator reaches at the system's boundaries: the
// engine's identifier and the saved passwords, the notifications, the
// desktop's reveals and window presentation, the alerts, the cloud drives'
// items and the sidebar's stored snapshot. Main actor only.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <string>

#include "app/ui/library/saved_storage_item.h"
#include "app/ui/windows/managed_window.h"
#include "app/volumes/volume_types.h"
#include "cloudcore/cloud_types.h"
#include "engine/interface/policy/storage_url.h"
#include "findersync/volume_sidebar_snapshot.h"

namespace tessarine {

struct AlertContent;

class WindowCoordinatorServices {
public:
    virtual ~WindowCoordinatorServices() = default;

    // Whether archives may be mounted.
    virtual bool supportsTVA() = 0;
    // The password identifier of a storage file; throws when it cannot be had.
    virtual QCoro::Task<Uuid> identifier(std::string path) = 0;
    // None on every failure.
    virtual QCoro::Task<std::optional<std::string>> savedPassword(Uuid identifier) = 0;
    // A failed deletion is ignored.
    virtual QCoro::Task<> forgetPassword(Uuid identifier) = 0;
    // Returns at once.
    virtual void notifyImportantEvent(const ImportantNotificationEvent& event) = 0;
    // Shows a folder in the file manager.
    virtual void reveal(const std::string& path) = 0;
    virtual void dismissPopover() = 0;
    virtual void present(ManagedWindow& window) = 0;
    // Shows the error and returns once it was answered.
    virtual void alert(const std::exception& error) = 0;
    // The cloud item a file handed to the application is the downloaded
    // copy of; none for any other file.
    virtual QCoro::Task<std::optional<CloudObjectLocator>> cloudStorageIdentity(std::string path) = 0;
    // The library item of a storage file an operation window works on;
    // throws when none can be made.
    virtual QCoro::Task<SavedStorageItem> passwordChangeItem(StorageURL url, bool archivesSupported) = 0;
    // Asked before a key-block restore window opens: true to go on.
    virtual bool confirmHeaderRestore() = 0;
    // Shows a question and answers the button chosen (1000, 1001, …).
    virtual int ask(const AlertContent& alert) = 0;
    // Shows a file selected in the file manager.
    virtual void revealFile(const std::string& path) = 0;
    // The sidebar's stored snapshot, read off the main actor, and the
    // mount root its entries are checked against.
    virtual QCoro::Task<std::optional<VolumeSidebarSnapshot>> sidebarSnapshot() = 0;
    virtual std::string sidebarMountRoot() = 0;
};

}  // namespace tessarine
