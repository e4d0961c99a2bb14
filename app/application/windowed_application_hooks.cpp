/*
 * Implements the hooks through which the controller acts on the rest of the system: the
 * single-instance lock and socket, protection, ejection, notifications, credentials and the end of
 * the loop. A launch that finds another instance running sends its request there, and the
 * receiving side turns it into controller calls in answerInstanceRequest(). Refusals travel back
 * as text. `exitStatus_` links the two ends of a launch: a failed forward sets it, and
 * replyToTermination() hands it to the loop. The hooks dereference parts that build() made, so
 * they must not be called before it has finished.
 */
#include "app/application/windowed_application.h"

#include <cstdio>

#include "app/application/coordinator_application_windows.h"
#include "app/application/instance_channel.h"
#include "app/application/launch_block.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/google_sign_in.h"
#include "app/protection/storage_guard_extension_maintenance.h"
#include "app/runtime/blocking_work.h"
#include "app/settings/pending_important_notification_store.h"
#include "app/settings/quit_credential_behavior.h"
#include "app/settings/volume_sidebar_state_publisher.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_bootstrap_cache.h"

namespace tessarine {
namespace {

void writeStandardErrorLine(const std::string& text) {
    // Text and newline go out in one call, and the flush makes the line visible even if the
    // process ends soon after.
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Runs on by itself.
QCoro::Task<> deliverRefusalNotification(QCoro::Task<> delivering) {
    // Nobody awaits this task, so a failure has no one to go to and is dropped here. The delivery
    // is taken by value, which keeps it alive in this frame until it ends.
    try {
        co_await std::move(delivering);
    } catch (const std::exception&) {
        // Standard error already has the text.
    }
}

}  // namespace

std::vector<std::string> WindowedApplication::missingEntitlements() { return missingLaunchEntitlements(); }

bool WindowedApplication::acquireInstanceLock() {
    // The lock is kept in a member and not in a local, so that it is not given up when this
    // function returns.
    instanceLock_ = AppInstanceLock::acquire();
    return instanceLock_.has_value();
}

bool WindowedApplication::forwardToRunningInstance() {
    const std::optional<InstanceReply> reply = sendInstanceRequest(instanceSocketPath(), instanceRequestFor(request_));
    // No reply means that no instance took the request, which is the only case answered with
    // false.
    if (!reply) return false;
    // An error still counts as forwarded, because the other instance did answer. If it refuses a
    // service with the text "X", this launch prints "tessarine-mount: X" and later exits with 1
    // instead of 0.
    if (reply->error) {
        writeStandardErrorLine("tessarine-mount: " + *reply->error);
        exitStatus_ = 1;
    }
    return true;
}

void WindowedApplication::registerServicesProvider() {
    // The closure holds `this`; the server is a member, so it goes before the object does.
    server_ = std::make_unique<InstanceRequestServer>(
        [this](const InstanceRequest& received) { return answerInstanceRequest(received); });
    server_->listen(instanceSocketPath());
}

std::optional<std::string> WindowedApplication::answerInstanceRequest(const InstanceRequest& received) {
    // The pointer is empty before the controller is made and again once it is gone; such a request
    // is answered without an error and has no effect.
    if (!controller_) return std::nullopt;
    switch (received.kind) {
        case InstanceRequest::Kind::activate:
            controller_->reopen();
            break;
        case InstanceRequest::Kind::openURLs:
            controller_->openURLs(received.urls);
            break;
        case InstanceRequest::Kind::openStorage:
            controller_->performLauncherCommand(LauncherCommand::openStorage);
            break;
        case InstanceRequest::Kind::storageLibrary:
            controller_->performLauncherCommand(LauncherCommand::storageLibrary);
            break;
        case InstanceRequest::Kind::service:
            // The one kind that can be refused. The text is shown here as a notification and also
            // returned, so that the asking launch can print it on its own standard error; for this
            // reason it is not written to this process's.
            if (const std::optional<QString> refusal = controller_->performService(received.service)) {
                notifyRefusal(*refusal);
                return refusal->toStdString();
            }
            break;
    }
    // An empty answer tells the sender that there is no error to report.
    return std::nullopt;
}

QCoro::Task<> WindowedApplication::ensureFileSystemRegistration() {
    co_await FSKitRegistrationMaintenance::shared().ensureCurrent();
}

void WindowedApplication::scheduleProtectionRefresh() { StorageGuardExtensionMaintenance::shared().requestRefresh(); }

void WindowedApplication::startProtectionMonitoring() { storageProtection_->startPolling(); }

QCoro::Task<> WindowedApplication::publishSidebarState(std::vector<MountedVolume> volumes) {
    return publishVolumeSidebarState(*manager_, std::move(volumes));
}

void WindowedApplication::startAutomaticEjection() { automaticEjection_->start(); }

void WindowedApplication::stopAutomaticEjection() { automaticEjection_->stop(); }

QCoro::Task<> WindowedApplication::deliverPendingNotification() {
    // The notification center comes from the services and may be null, in which case there is
    // nothing to deliver.
    if (!notifications_) co_return;
    QCoro::Task<> delivering = notifications_->deliverPending();
    co_await std::move(delivering);
}

QCoro::Task<> WindowedApplication::tearDownCloudDomain() {
    QCoro::Task<bool> removing = manager_->removeLegacyCloudNamespaceMounts(std::nullopt);
    // A drive that could not be removed is only logged; the task still ends normally, so this does
    // not hold up the quit.
    if (!co_await std::move(removing)) manager_->appendLog("a cloud drive stayed mounted at quit");
}

QCoro::Task<> WindowedApplication::awaitAutomaticEjection() {
    if (const auto& running = automaticEjection_->automaticEjectionTask()) {
        // Copied before the await: `running` refers to the ejection controller's own field, which
        // may be replaced or cleared while this coroutine is suspended. The shared task keeps the
        // result reachable.
        SharedTask<AutomaticEjectionController::Failures> task = *running;
        co_await task;
    }
}

bool WindowedApplication::systemPowerOffInProgress() { return automaticEjection_->systemPowerOffInProgress(); }

void WindowedApplication::setSystemPowerOffInProgress(bool inProgress) {
    automaticEjection_->setSystemPowerOffInProgress(inProgress);
}

QCoro::Task<> WindowedApplication::savePendingLogoutNotification(int64_t failedEjectionCount,
                                                                 bool cleanupDidNotFinish) {
    // The store is a temporary that goes at the end of this statement, while the returned task may
    // still be running.
    return PendingImportantNotificationStore::makeDefault().save(failedEjectionCount, cleanupDidNotFinish);
}

bool WindowedApplication::storageQuitLogsOut() {
    return storageQuitCredentialBehavior() == QuitCredentialBehavior::logOut;
}

bool WindowedApplication::cloudQuitLogsOut() { return cloudQuitCredentialBehavior() == QuitCredentialBehavior::logOut; }

QCoro::Task<> WindowedApplication::googleSignOut() { return GoogleSignIn::signOutInBackground(); }

QCoro::Task<> WindowedApplication::removeAllCloudCredentials() { return CloudStoreIO::removeAllInBackground(); }

QCoro::Task<int64_t> WindowedApplication::removeCloudBootstrapTemporaries() {
    // The cast makes the closure's result type match the int64_t of the returned task. The closure
    // captures nothing, so it does not depend on this object while it runs.
    auto work = [] { return int64_t(clearCloudBootstrapCache(std::nullopt)); };
    return runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

void WindowedApplication::replyToTermination(bool terminate) {
    // With false the loop simply goes on. With true, exec() in run() returns `exitStatus_`, which
    // is 0 unless a forwarded request came back with an error.
    if (terminate) QCoreApplication::exit(exitStatus_);
}

bool WindowedApplication::handleCloudContextAction(const std::string& url) {
    // Null when the windows are the services' own; the action is then reported as not handled.
    return coordinated_ != nullptr && coordinated_->handleCloudContextAction(url);
}

bool WindowedApplication::handleGoogleSignIn(const std::string&) { return false; }

std::optional<std::string> WindowedApplication::pendingAuthorizationScheme() { return std::nullopt; }

void WindowedApplication::completeAuthorization(const std::string&) {}

bool WindowedApplication::beginStorageFileOperation(StorageFileOperationAction action, StorageURL url) {
    // Only the path of the URL is passed on. The result tells whether the flow took the operation.
    return storageOperations_->begin(action, url.path(), std::nullopt, std::nullopt);
}

bool WindowedApplication::isInCloudSyncFolder(const std::string& path) { return inCloudSyncFolder(path); }

// A refused file-manager action is said on standard error by the launch
// that asked, and as a desktop notification where one can be shown.
void WindowedApplication::reportRefusedService(const QString& text) {
    // Written before the notification is tried, so the text is not lost when the delivery fails.
    writeStandardErrorLine("tessarine-mount: " + text.toStdString());
    notifyRefusal(text);
}

void WindowedApplication::notifyRefusal(const QString& text) {
    ImportantNotificationMessage message{"finder-service-refused", "Tessarine Mount", text.toStdString(), false};
    // The task is dropped and runs on by itself. It holds the delivery and no pointer to this
    // object, so this hook returns without waiting for the desktop.
    static_cast<void>(deliverRefusalNotification(services_.deliverNotification(std::move(message))));
}

}  // namespace tessarine
