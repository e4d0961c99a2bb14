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
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Runs on by itself, with its own copy of the delivery.
QCoro::Task<> deliverRefusalNotification(std::function<QCoro::Task<>(ImportantNotificationMessage)> send,
                                         ImportantNotificationMessage shown) {
    try {
        co_await send(std::move(shown));
    } catch (const std::exception&) {
        // Standard error already has the text.
    }
}

}  // namespace

ApplicationHooks WindowedApplication::applicationHooks() {
    VolumeManager& manager = *manager_;
    StorageFileOperationFlow& storageOperations = *storageOperations_;
    StorageGuardSettingsModel& storageProtection = *storageProtection_;
    AutomaticEjectionController& automaticEjection = *automaticEjection_;
    ApplicationHooks hooks;
    hooks.missingEntitlements = missingLaunchEntitlements;
    hooks.acquireInstanceLock = [this] { return acquireInstanceLock(); };
    hooks.forwardToRunningInstance = [this, forwarded = instanceRequestFor(request_)] {
        return forwardToRunningInstance(forwarded);
    };
    hooks.registerServicesProvider = [this] { registerServicesProvider(); };
    hooks.ensureFileSystemRegistration = []() -> QCoro::Task<> {
        co_await FSKitRegistrationMaintenance::shared().ensureCurrent();
    };
    hooks.scheduleProtectionRefresh = [] { StorageGuardExtensionMaintenance::shared().requestRefresh(); };
    // The protection notices: the service's denial queue, polled while the console session is this user's.
    hooks.startProtectionMonitoring = [&storageProtection] { storageProtection.startPolling(); };
    hooks.publishSidebarState = [&manager](std::vector<MountedVolume> list) {
        return publishVolumeSidebarState(manager, std::move(list));
    };
    hooks.deliverPendingNotification = [this] { return deliverPendingNotification(); };
    hooks.savePendingLogoutNotification = [](int64_t count, bool unfinished) {
        return PendingImportantNotificationStore::makeDefault().save(count, unfinished);
    };
    hooks.storageQuitLogsOut = [] { return storageQuitCredentialBehavior() == QuitCredentialBehavior::logOut; };
    hooks.cloudQuitLogsOut = [] { return cloudQuitCredentialBehavior() == QuitCredentialBehavior::logOut; };
    hooks.googleSignOut = [] { return GoogleSignIn::signOutInBackground(); };
    hooks.removeAllCloudCredentials = [] { return CloudStoreIO::removeAllInBackground(); };
    hooks.tearDownCloudDomain = [this] { return tearDownCloudDomain(); };
    hooks.removeCloudBootstrapTemporaries = [] {
        auto work = [] { return int64_t(clearCloudBootstrapCache(std::nullopt)); };
        return runBlockingWork(WorkPriority::userInitiated, std::move(work));
    };
    hooks.startAutomaticEjection = [&automaticEjection] { automaticEjection.start(); };
    hooks.stopAutomaticEjection = [&automaticEjection] { automaticEjection.stop(); };
    hooks.awaitAutomaticEjection = [this] { return awaitAutomaticEjection(); };
    hooks.systemPowerOffInProgress = [&automaticEjection] { return automaticEjection.systemPowerOffInProgress(); };
    hooks.setSystemPowerOffInProgress = [&automaticEjection](bool value) {
        automaticEjection.setSystemPowerOffInProgress(value);
    };
    hooks.replyToTermination = [this](bool terminate) { replyToTermination(terminate); };
    hooks.handleCloudContextAction = [this](const std::string& url) { return handleCloudContextAction(url); };
    // Sign-in ends on its loopback redirect, never on a URL of the application's.
    hooks.handleGoogleSignIn = [](const std::string&) { return false; };
    hooks.pendingAuthorizationScheme = [] { return std::optional<std::string>(); };
    hooks.completeAuthorization = [](const std::string&) {};
    hooks.isInCloudSyncFolder = inCloudSyncFolder;
    hooks.beginStorageFileOperation = [&storageOperations](StorageFileOperationAction action, const StorageURL& url) {
        return storageOperations.begin(action, url.path(), std::nullopt, std::nullopt);
    };
    hooks.reportRefusedService = [this](const QString& text) { reportRefusedService(text); };
    if (services_.adjustHooks) services_.adjustHooks(hooks);
    return hooks;
}

bool WindowedApplication::acquireInstanceLock() {
    instanceLock_ = AppInstanceLock::acquire();
    return instanceLock_.has_value();
}

bool WindowedApplication::forwardToRunningInstance(const InstanceRequest& forwarded) {
    const std::optional<InstanceReply> reply = sendInstanceRequest(instanceSocketPath(), forwarded);
    if (!reply) return false;
    if (reply->error) {
        writeStandardErrorLine("tessarine-mount: " + *reply->error);
        exitStatus_ = 1;
    }
    return true;
}

void WindowedApplication::registerServicesProvider() {
    server_ = std::make_unique<InstanceRequestServer>(
        [this](const InstanceRequest& received) { return answerInstanceRequest(received); });
    server_->listen(instanceSocketPath());
}

std::optional<std::string> WindowedApplication::answerInstanceRequest(const InstanceRequest& received) {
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
            if (const std::optional<QString> refusal = controller_->performService(received.service)) {
                notifyRefusal(*refusal);
                return refusal->toStdString();
            }
            break;
    }
    return std::nullopt;
}

QCoro::Task<> WindowedApplication::deliverPendingNotification() {
    if (!notifications_) co_return;
    QCoro::Task<> delivering = notifications_->deliverPending();
    co_await std::move(delivering);
}

QCoro::Task<> WindowedApplication::tearDownCloudDomain() {
    QCoro::Task<bool> removing = manager_->removeLegacyCloudNamespaceMounts(std::nullopt);
    if (!co_await std::move(removing)) manager_->appendLog("a cloud drive stayed mounted at quit");
}

QCoro::Task<> WindowedApplication::awaitAutomaticEjection() {
    if (const auto& running = automaticEjection_->automaticEjectionTask()) {
        SharedTask<AutomaticEjectionController::Failures> task = *running;
        co_await task;
    }
}

void WindowedApplication::replyToTermination(bool terminate) {
    if (terminate) QCoreApplication::exit(exitStatus_);
}

bool WindowedApplication::handleCloudContextAction(const std::string& url) {
    return coordinated_ != nullptr && coordinated_->handleCloudContextAction(url);
}

// A refused file-manager action is said on standard error by the launch
// that asked, and as a desktop notification where one can be shown.
void WindowedApplication::reportRefusedService(const QString& text) {
    writeStandardErrorLine("tessarine-mount: " + text.toStdString());
    notifyRefusal(text);
}

void WindowedApplication::notifyRefusal(const QString& text) {
    if (!services_.deliverNotification) return;
    ImportantNotificationMessage message{"finder-service-refused", "Tessarine Mount", text.toStdString(), false};
    static_cast<void>(deliverRefusalNotification(services_.deliverNotification, std::move(message)));
}

}  // namespace tessarine
