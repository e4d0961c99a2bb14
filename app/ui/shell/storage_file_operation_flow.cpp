/*
 * Carries one storage file operation from request to guarded execution as a coroutine on the
 * caller's event loop. A request is accepted or refused at once; an accepted one collects its
 * paths through checks and panels, is pinned in a capture, inspected, confirmed and executed.
 * Failures travel as exceptions to a single place that shows the alert, while a cancel simply
 * returns. The working flag spans the whole flow, alert included, so two flows never overlap in
 * one object. Blocking steps are handed to workers with copies of their data.
 */
#include "app/ui/shell/storage_file_operation_flow.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QFileDialog>

#include <cerrno>
#include <stdexcept>

#include "app/protection/storage_guard_failure_codes.h"
#include "app/protection/storage_guard_operation_transaction.h"
#include "app/runtime/blocking_work.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/storage_file_operation_alerts.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/values/storage_names.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "guard/protocol/operation_failure.h"
#include "guard/protocol/request_checks.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

using Stage = StorageGuardOperationTrace::Stage;
using Failure = StorageGuardOperationFailure;

// Files kept by a cloud provider's own folder, whatever the provider lookup says.
constexpr const char* kCloudStorageFolder = "/Library/CloudStorage/";

QString panelText(const char* text) { return QCoreApplication::translate("StorageFileOperations", text); }

// A file with the container or archive extension, in any case; anything else
// is not a storage this flow changes.
void requireStorageFileName(const std::string& path) {
    // Paths can come from a request as well as from the panel, so the panel's extension filter
    // alone is not enough. Relative and empty paths are refused too.
    if (path.empty() || path.front() != '/' || !hasStorageExtension(path))
        throw std::invalid_argument("not a storage file");
}

// Compares the file's identity rather than its path, so another file put at the same path counts
// as different.
bool sameNode(const StorageGuardNodeID& a, const StorageGuardNodeID& b) { return a.sameInEveryField(b); }

}  // namespace

// Rename and replace map to the same guard action. What tells them apart later is whether the
// capture found an existing file at the destination.
StorageGuardOperationSpec::Action storageGuardAction(StorageFileOperationAction action) noexcept {
    switch (action) {
        case StorageFileOperationAction::trash:
            return StorageGuardOperationSpec::Action::trash;
        case StorageFileOperationAction::deletion:
            return StorageGuardOperationSpec::Action::delete_;
        case StorageFileOperationAction::rename:
        case StorageFileOperationAction::replace:
            return StorageGuardOperationSpec::Action::rename;
    }
    return StorageGuardOperationSpec::Action::rename;
}

// The strings are taken by value because the coroutine suspends: a reference could outlive the
// caller's string.
QCoro::Task<std::optional<std::string>> chooseStorageDestination(std::string folder, std::string name) {
    QFileDialog panel;
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setDirectory(QString::fromStdString(folder));
    panel.selectFile(QString::fromStdString(name));
    // Returns at once, and the wait is on the finished signal below. The dialog lives in the
    // coroutine's frame, so it survives the suspension.
    panel.open();
    const int response = co_await qCoro(&panel, &QFileDialog::finished);
    const QStringList chosen = panel.selectedFiles();
    if (response != QDialog::Accepted || chosen.isEmpty()) co_return std::nullopt;
    co_return chosen.front().toStdString();
}

StorageFileOperationFlow::StorageFileOperationFlow(std::shared_ptr<StorageFileOperationServices> services,
                                                   QObject* parent)
    : services_(std::move(services)) {
    setParent(parent);
}

// False means the request was refused and nothing was started. True says only that the flow began;
// its outcome shows in alerts and in the trace.
bool StorageFileOperationFlow::begin(Action action, std::optional<std::string> sourcePath,
                                     std::optional<StorageGuardDeniedSource> deniedSource,
                                     std::optional<StorageGuardDeniedSource> deniedReplacementTarget) {
    // Nothing below suspends before the flag is set: a second request from any
    // caller sees it.
    if (isWorking()) return false;
    if (services_->isTerminating()) return false;
    // The source comes from one place at most: a path, a notice, or later the panel. A notice
    // about a replacement target is accepted only for a replace whose source the user still has to
    // pick.
    if (sourcePath && deniedSource) return false;
    if (deniedReplacementTarget && (action != Action::replace || sourcePath || deniedSource)) return false;
    setWorking(true);
    // Only requests that bring a file along need the application in front; one without any starts
    // with the panel.
    if (sourcePath || deniedSource || deniedReplacementTarget) services_->activate();
    // The returned task is dropped on purpose: a QCoro task starts running at once and goes on
    // without its handle.
    performFlow({action, std::move(sourcePath), std::move(deniedSource), std::move(deniedReplacementTarget)});
    return true;
}

QCoro::Task<> StorageFileOperationFlow::performFlow(Request request) {
    auto trace = std::make_shared<StorageGuardOperationTrace>();
    // Published before the first step, so lastTrace() already gives this flow's trace while it
    // runs.
    lastTrace_ = trace;
    std::exception_ptr error;
    try {
        co_await run(std::move(request), trace);
    } catch (...) {
        error = std::current_exception();
    }
    // A cancellation thrown from below ends as quietly as a closed panel: no failure record and no
    // alert.
    if (error && !isCancellation(error)) {
        // The record is written off the main actor and nobody waits for it.
        blockingWorkPool(WorkPriority::utility).start([trace, error] { trace->fail(error); });
        const AlertContent alert =
            makeStorageFileOperationFailureAlert(storageGuardExitCode(error), trace->attemptedNamespaceChange());
        services_->presenter().runModal(alert);
    }
    // Comes after the modal alert, so a request made while the alert is up is still refused.
    setWorking(false);
}

// The folder is matched anywhere in the path: /home/u/Library/CloudStorage/x/a.tvc counts as cloud
// without asking the services.
bool StorageFileOperationFlow::isCloudPath(const std::string& path) const {
    if (path.find(kCloudStorageFolder) != std::string::npos) return true;
    return services_->isInCloudSyncFolder(path);
}

QCoro::Task<std::optional<std::string>> StorageFileOperationFlow::pickFile(bool replacing) {
    FilePanelRequest request;
    request.title = (replacing ? panelText("Choose the destination storage to replace.")
                               : panelText("Choose the closed storage to change."))
                        .toStdString();
    request.mode = FilePanelRequest::Mode::oneFile;
    request.extensions = {"tvc", "tva"};
    const std::vector<std::string> chosen = co_await services_->panels().choose(std::move(request));
    if (chosen.empty()) co_return std::nullopt;
    co_return chosen.front();
}

// A rename's destination need not exist yet, so with isFile false its parent directory is checked
// instead: for /s/new.tvc that is /s. The cloud tests use the full path in both cases.
QCoro::Task<> StorageFileOperationFlow::requireLocalNonCloudItem(std::string path, bool isFile) {
    auto requiring = [path, isFile] {
        if (isFile) {
            StorageBuildPolicy::requireLocalFileURL(StorageURL::fileURL(path));
        } else {
            StorageBuildPolicy::requireLocalDirectoryURL(StorageURL::fileURL(parentDirectory(path)));
        }
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(requiring));
    // Holds its own reference to the services, so the lookup does not depend on this object.
    FileProviderDomainLookup lookup = [services = services_](const StorageURL& url) {
        return services->fileProviderDomain(url);
    };
    const bool providerItem = co_await isFileProviderItem(StorageURL::fileURL(path), std::move(lookup));
    if (providerItem || isCloudPath(path)) throw Failure::unsupported;
}

// A plain co_return means the user cancelled; every refusal is thrown. The order matters: notices
// are validated and pinned before the files they name are used, and nothing is executed before the
// confirmation.
QCoro::Task<> StorageFileOperationFlow::run(Request request, std::shared_ptr<StorageGuardOperationTrace> trace) {
    const Action action = request.action;
    if (request.deniedSource && !isWellFormedStorageRequest(*request.deniedSource)) throw Failure::changed;

    std::optional<std::string> destinationCandidate;
    if (request.deniedReplacementTarget) {
        if (action != Action::replace || !isWellFormedStorageRequest(*request.deniedReplacementTarget))
            throw Failure::changed;
        destinationCandidate = request.deniedReplacementTarget->path;
        co_await requireLocalNonCloudItem(*destinationCandidate, true);
    }

    StorageFileOperationAnchors anchors;
    // Pins the target named by the notice before the source panel opens. A change made while the
    // user is choosing can then be noticed when the anchor is revalidated.
    if (request.deniedReplacementTarget) {
        const StorageGuardDeniedSource target = *request.deniedReplacementTarget;
        auto capturing = [target] { return captureDeniedSource(target); };
        anchors.replacementTarget = co_await runBlockingWork(WorkPriority::userInitiated, std::move(capturing));
    }

    // begin() refuses a path together with a notice, so at most one of the first two is set; the
    // panel opens only when both are missing.
    std::optional<std::string> source = request.sourcePath;
    if (!source && request.deniedSource) source = request.deniedSource->path;
    if (!source) source = co_await pickFile(false);
    if (!source) co_return;
    requireStorageFileName(*source);
    co_await requireLocalNonCloudItem(*source, true);

    if (request.deniedSource) {
        const StorageGuardDeniedSource denied = *request.deniedSource;
        auto capturing = [denied] { return captureDeniedSource(denied); };
        anchors.deniedSource = co_await runBlockingWork(WorkPriority::userInitiated, std::move(capturing));
    }

    // Stays empty for trash and deletion. The Trash destination is worked out later, as part of
    // the capture.
    std::optional<std::string> destination;
    if (action == Action::rename) {
        destination = co_await services_->chooseDestination(parentDirectory(*source),
                                                            StorageURL::fileURL(*source).lastPathComponent());
        if (!destination) co_return;
        co_await requireLocalNonCloudItem(*destination, false);
    } else if (action == Action::replace) {
        destination = destinationCandidate;
        if (!destination) destination = co_await pickFile(true);
        if (!destination) co_return;
        co_await requireLocalNonCloudItem(*destination, true);
    }

    // Security-scoped access has no counterpart here: the process reaches
    // what its user reaches.
    if (!services_->hasStorageGuard()) throw Failure::unavailable;
    const std::shared_ptr<StorageFileOperationServices> services = services_;
    std::function<std::string(const std::string&)> resolveTrash = [services](const std::string& path) {
        return services->resolveTrash(path);
    };
    // Copies all that the worker needs, so no reference into this coroutine crosses threads; the
    // trace and the anchors are shared through their pointers.
    auto capturing = [action, source = *source, destination, denied = request.deniedSource,
                      target = request.deniedReplacementTarget, anchors, trace, resolveTrash] {
        return captureFileOperation(action, source, destination, denied, target, anchors, *trace, resolveTrash);
    };
    const std::shared_ptr<const StorageGuardOperationCapture> capture =
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(capturing));

    const StorageGuardOperationSpec& spec = capture->spec;
    // Tests the paths of the capture itself, since these are the ones acted on. A Trash
    // destination is seen here for the first time.
    if (isCloudPath(spec.sourcePath) || (spec.destinationPath && isCloudPath(*spec.destinationPath)))
        throw Failure::unsupported;
    // A rename must never overwrite, so an existing destination gives EEXIST. A replace must find
    // its target, so a missing one means that things changed since it was chosen.
    if (action == Action::rename && spec.replacement) throw PlatformError::posix(EEXIST);
    if (action == Action::replace && !spec.replacement) throw Failure::changed;

    trace->enter(Stage::inspect);
    // Throws when the service would not allow the operation, so the user is not asked to confirm
    // something already refused.
    co_await services->inspect(spec);

    trace->enter(Stage::confirmation);
    if (services->presenter().runModal(makeStorageFileOperationConfirmation(spec)) != kAlertFirstButtonResponse)
        co_return;

    // Executes the very capture whose spec the alert displayed, so the operation confirmed is the
    // one handed over.
    auto executing = [services, capture, trace] { services->execute(capture, trace); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(executing));
}

std::shared_ptr<const StorageGuardOperationCapture> captureFileOperation(
    StorageFileOperationAction action, const std::string& sourcePath, const std::optional<std::string>& destinationPath,
    const std::optional<StorageGuardDeniedSource>& deniedSource,
    const std::optional<StorageGuardDeniedSource>& deniedReplacementTarget, const StorageFileOperationAnchors& anchors,
    StorageGuardOperationTrace& trace, const std::function<std::string(const std::string&)>& resolveTrash) {
    // A notice without its anchor is refused just like one whose anchor no longer holds. This runs
    // before the Trash lookup and the capture, so stale requests stop early.
    if (deniedSource && (!anchors.deniedSource || !anchors.deniedSource->revalidate())) throw Failure::changed;
    if (deniedReplacementTarget && (!anchors.replacementTarget || !anchors.replacementTarget->revalidate()))
        throw Failure::changed;

    StorageGuardOperationSpec requested;
    requested.action = storageGuardAction(action);
    requested.sourcePath = sourcePath;
    if (action == StorageFileOperationAction::trash) {
        trace.enter(Stage::resolveTrash);
        requested.destinationPath = resolveTrash(sourcePath);
    } else if (action != StorageFileOperationAction::deletion) {
        // A deletion gets no destination, even if the caller passed one.
        requested.destinationPath = destinationPath;
    }
    trace.enter(Stage::capture);
    auto capture = captureStorageGuardOperation(requested);

    // The anchors vouch for the files pinned earlier; this ties the new capture to the notice. If
    // /s/a.tvc was swapped for another file in between, the path still matches but the node does
    // not, and the flow ends as changed.
    if (deniedSource && !sameNode(capture->spec.source, deniedSource->node)) throw Failure::changed;
    // A replacement target must match in node and in path. A capture without a replacement or
    // without a destination also fails here, as an empty optional never equals a path.
    if (deniedReplacementTarget &&
        (!capture->spec.replacement || !sameNode(*capture->spec.replacement, deniedReplacementTarget->node) ||
         capture->spec.destinationPath != deniedReplacementTarget->path))
        throw Failure::changed;
    return capture;
}

}  // namespace tessarine
