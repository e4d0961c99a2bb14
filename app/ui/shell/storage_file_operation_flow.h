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

// What the flow reaches beyond itself; LiveStorageFileOperationServices in
// the windowed application.
class StorageFileOperationServices {
public:
    virtual ~StorageFileOperationServices() = default;

    virtual AlertPresenter& presenter() = 0;
    // The open panel of the storage to change (and of the one it replaces).
    virtual FilePanelPresenter& panels() = 0;
    // Where a renamed storage goes (chooseStorageDestination on the desktop).
    virtual QCoro::Task<std::optional<std::string>> chooseDestination(std::string folder, std::string name) = 0;
    // The volume manager is ending the application: no flow starts.
    virtual bool isTerminating() = 0;
    // Brings the application to the front for a request from outside it.
    virtual void activate() = 0;
    // Whether the three members below exist: without them a flow ends
    // before its capture, unavailable.
    virtual bool hasStorageGuard() const = 0;
    // Whether the service would allow the operation (throws otherwise).
    virtual QCoro::Task<> inspect(StorageGuardOperationSpec spec) = 0;
    // The guarded execution of a capture; blocking, run off the main actor.
    virtual void execute(std::shared_ptr<const StorageGuardOperationCapture> capture,
                         std::shared_ptr<StorageGuardOperationTrace> trace) = 0;
    // The Trash folder a storage file is moved into; blocking.
    virtual std::string resolveTrash(const std::string& path) = 0;
    // The user's cloud-sync folders test of a path.
    virtual bool isInCloudSyncFolder(const std::string& path) = 0;
    // The cloud domain of a file, none for a file of no domain; blocking.
    virtual std::optional<std::string> fileProviderDomain(const StorageURL& url) = 0;
};

class StorageFileOperationFlow final : public StorageFileOperationUI {
    Q_OBJECT

public:
    explicit StorageFileOperationFlow(std::shared_ptr<StorageFileOperationServices> services,
                                      QObject* parent = nullptr);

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

    std::shared_ptr<StorageFileOperationServices> services_;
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
