#pragma once

// The closed-storage file operation flow: pick the storage (and where it
// goes), pin the files in a capture, ask the protection service, let the user
// confirm exactly that operation, then hand the capture to the guarded
// execution. Every refusal ends in one failure alert; a cancel in a panel or
// in the confirmation ends silently. Nothing is ever done with a plain file
// call when the guarded execution refuses.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_operation_trace.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/shell/storage_file_operation_ui.h"
#include "app/volumes/file_provider_item.h"
#include "guard/capture/operation_capture.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

class AlertPresenter;

// The save panel of a move or rename: where the storage goes, starting at
// `folder` with `name`; none on cancel. A file dialog opened with open(), the
// event loop running while it is up.
QCoro::Task<std::optional<std::string>> chooseStorageDestination(std::string folder, std::string name);

struct StorageFileOperationServices {
    AlertPresenter& presenter;
    // The open panel of the storage to change (and of the one it replaces).
    FilePanelPresenter& panels;
    std::function<QCoro::Task<std::optional<std::string>>(std::string folder, std::string name)> chooseDestination =
        chooseStorageDestination;
    // The volume manager is ending the application: no flow starts.
    std::function<bool()> isTerminating{};
    // Brings the application to the front for a request from outside it.
    std::function<void()> activate{};
    // Whether the service would allow the operation (throws otherwise).
    std::function<QCoro::Task<>(StorageGuardOperationSpec)> inspect{};
    // The guarded execution of a capture; blocking, run off the main actor.
    std::function<void(std::shared_ptr<const StorageGuardOperationCapture>,
                       std::shared_ptr<StorageGuardOperationTrace>)>
        execute{};
    // The user's cloud-sync folders test of a path.
    std::function<bool(const std::string&)> isInCloudSyncFolder{};
    FileProviderDomainLookup fileProviderLookup{};
    // The Trash folder a storage file is moved into; blocking.
    std::function<std::string(const std::string&)> resolveTrash{};

    // The inspection and the guarded execution through the service at
    // `endpoint`, and the user's freedesktop.org Trash.
    void useStorageGuard(StorageGuardClientEndpoint endpoint);
};

class StorageFileOperationFlow final : public StorageFileOperationUI {
    Q_OBJECT

public:
    explicit StorageFileOperationFlow(StorageFileOperationServices services, QObject* parent = nullptr);

    bool begin(Action action, std::optional<std::string> sourcePath,
               std::optional<StorageGuardDeniedSource> deniedSource,
               std::optional<StorageGuardDeniedSource> deniedReplacementTarget) override;

    // The trace of the flow that ran last (none before the first).
    std::shared_ptr<const StorageGuardOperationTrace> lastTrace() const { return lastTrace_; }

private:
    struct Request {
        Action action;
        std::optional<std::string> sourcePath;
        std::optional<StorageGuardDeniedSource> deniedSource;
        std::optional<StorageGuardDeniedSource> deniedReplacementTarget;
    };

    QCoro::Task<> performFlow(Request request);
    QCoro::Task<> run(Request request, std::shared_ptr<StorageGuardOperationTrace> trace);
    QCoro::Task<std::optional<std::string>> pickFile(bool replacing);
    QCoro::Task<> requireLocalNonCloudItem(std::string path, bool isFile);
    bool isCloudPath(const std::string& path) const;

    StorageFileOperationServices services_;
    std::shared_ptr<const StorageGuardOperationTrace> lastTrace_;
};

// The guard's operation kind of an action: a replacement is a rename onto
// an existing storage.
StorageGuardOperationSpec::Action storageGuardAction(StorageFileOperationAction action) noexcept;

// The anchors a flow started from a notice holds, and the checks that tie a
// capture to them; blocking. Throws `changed` for any mismatch, and the
// capture's own errors.
struct StorageFileOperationAnchors {
    std::shared_ptr<const StorageGuardOperationCapture> deniedSource;
    std::shared_ptr<const StorageGuardOperationCapture> replacementTarget;
};
std::shared_ptr<const StorageGuardOperationCapture> captureFileOperation(
    StorageFileOperationAction action, const std::string& sourcePath, const std::optional<std::string>& destinationPath,
    const std::optional<StorageGuardDeniedSource>& deniedSource,
    const std::optional<StorageGuardDeniedSource>& deniedReplacementTarget, const StorageFileOperationAnchors& anchors,
    StorageGuardOperationTrace& trace, const std::function<std::string(const std::string&)>& resolveTrash);

}  // namespace tessarine
