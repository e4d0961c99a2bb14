/*
 * Routes the flow's service calls to public std::function members, so a test changes a single
 * answer by assigning one member instead of writing a subclass. The alert presenter and the file
 * panels are the exception: they are fixed at construction. The optional queries check their
 * script before calling it, while the inspection, execution and Trash calls rely on the caller
 * having asked hasStorageGuard first.
 */
#pragma once

// The storage file operation flow's services over scripts a test sets: an
// empty script answers false, none or nothing, and without the inspection,
// the execution and the Trash there is no service. useStorageGuard scripts
// the three through the service at an endpoint.

#include <functional>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_deliveries.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "app/protection/trash_folder_resolution.h"
#include "app/ui/shell/storage_file_operation_flow.h"

namespace tessarine::testing {

class ScriptedFileOperationServices final : public StorageFileOperationServices {
public:
    // Both arguments are kept as references, so they must outlive this object.
    ScriptedFileOperationServices(AlertPresenter& presenter, FilePanelPresenter& panels)
        : presenter_(presenter), panels_(panels) {}

    AlertPresenter& presenter() override { return presenter_; }
    FilePanelPresenter& panels() override { return panels_; }
    // Called without a check, since the script starts out as chooseStorageDestination. Assigning
    // an empty function would make this throw std::bad_function_call.
    QCoro::Task<std::optional<std::string>> chooseDestination(std::string folder, std::string name) override {
        return onChooseDestination(std::move(folder), std::move(name));
    }
    // The emptiness test has to come first: calling an empty std::function throws, and the short
    // circuit turns that case into false.
    bool isTerminating() override { return onIsTerminating && onIsTerminating(); }
    void activate() override {
        if (onActivate) onActivate();
    }
    // All three scripts are needed: with an inspection and an execution but no Trash this is still
    // false. The three methods below call their scripts unchecked.
    bool hasStorageGuard() const override { return onInspect && onExecute && onResolveTrash; }
    QCoro::Task<> inspect(StorageGuardOperationSpec spec) override { return onInspect(std::move(spec)); }
    void execute(std::shared_ptr<const StorageGuardOperationCapture> capture,
                 std::shared_ptr<StorageGuardOperationTrace> trace) override {
        onExecute(std::move(capture), std::move(trace));
    }
    std::string resolveTrash(const std::string& path) override { return onResolveTrash(path); }
    bool isInCloudSyncFolder(const std::string& path) override {
        return onIsInCloudSyncFolder && onIsInCloudSyncFolder(path);
    }
    std::optional<std::string> fileProviderDomain(const StorageURL& url) override {
        return onFileProviderDomain ? onFileProviderDomain(url) : std::nullopt;
    }

    // The inspection and the guarded execution through the service at
    // `endpoint`, and the user's freedesktop.org Trash.
    void useStorageGuard(StorageGuardClientEndpoint endpoint) {
        // The endpoint is captured by value because the scripts run long after this call has
        // returned.
        onInspect = [endpoint](StorageGuardOperationSpec spec) {
            return StorageGuardFileOperationInspection::run(endpoint, std::move(spec));
        };
        onExecute = [endpoint](std::shared_ptr<const StorageGuardOperationCapture> capture,
                               std::shared_ptr<StorageGuardOperationTrace> trace) {
            executeStorageGuardOperation(endpoint, std::move(capture), std::move(trace));
        };
        // Once this third script is set, hasStorageGuard answers true. The call just assigns
        // members, so a test can replace one of the three afterwards and keep the others.
        onResolveTrash = [](const std::string& path) { return resolveTrashDirectory(path); };
    }

    // The one script with a default, so a test that does not care about the destination goes
    // through chooseStorageDestination.
    std::function<QCoro::Task<std::optional<std::string>>(std::string folder, std::string name)> onChooseDestination =
        chooseStorageDestination;
    std::function<bool()> onIsTerminating;
    std::function<void()> onActivate;
    std::function<QCoro::Task<>(StorageGuardOperationSpec)> onInspect;
    std::function<void(std::shared_ptr<const StorageGuardOperationCapture>,
                       std::shared_ptr<StorageGuardOperationTrace>)>
        onExecute;
    std::function<std::string(const std::string&)> onResolveTrash;
    std::function<bool(const std::string&)> onIsInCloudSyncFolder;
    // Left empty, it makes fileProviderDomain answer nullopt.
    std::function<std::optional<std::string>(const StorageURL& url)> onFileProviderDomain;

private:
    AlertPresenter& presenter_;
    FilePanelPresenter& panels_;
};

}  // namespace tessarine::testing
