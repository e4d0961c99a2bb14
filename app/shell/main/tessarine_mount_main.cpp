/*
 * Starts the program with its live parts. main closes the process to tracing, sends the engine's
 * log lines to the system log, and hands a LiveTessarineMountServices to runTessarineMount
 * together with the arguments. The command-line volumes, the native lifecycle owner, the sector
 * probe, the activity log and the windowed application share one volume manager,
 * sharedVolumeManager(). The windowed application gets a second set of parts,
 * LiveWindowedApplicationServices, made for that run after the shared manager has been configured.
 */
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "app/application/live_application.h"
#include "app/application/reply_loss_diagnostic_mode.h"
#include "app/protection/storage_guard_client.h"
#include "app/records/hand_over_writers.h"
#include "app/settings/live/desktop_notifications.h"
#include "app/settings/live/shared_settings_services.h"
#include "app/shell/live_exfat_diagnostic_services.h"
#include "app/shell/live_storage_guard_command_services.h"
#include "app/shell/tessarine_mount_entry.h"
#include "app/shell/volume_manager_command_line.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/command_targets.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/system/live_native_lifecycle_owner.h"
#include "app/volumes/system/live_sector_p0_services.h"
#include "app/volumes/system/native_p4_diagnostic.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "engine/crypto/base/engine_log.h"
#include "platform/log/unified_log.h"

namespace {

// The windowed application's parts in the shipped program: the shared volume
// manager, the desktop's session, power and idle sources and its
// notification server (the quit flow holds logind's shutdown delay while it
// runs); the windows, the tray and the alerts are the application's own.
class LiveWindowedApplicationServices final : public tessarine::WindowedApplicationServices {
public:
    tessarine::VolumeManager& volumeManager() override { return tessarine::sharedVolumeManager(); }
    std::unique_ptr<tessarine::ApplicationWindows> makeWindows(tessarine::VolumeManager&,
                                                               tessarine::AlertPresenter&) override {
        // No windows are supplied from here; makeMenuBar, makeAlertPresenter and adjustHooks
        // answer null in the same way.
        return nullptr;
    }
    tessarine::SystemEvents* systemEvents() override { return &tessarine::sharedSystemEvents(); }
    tessarine::AutomaticEjectionController* automaticEjection() override {
        return &tessarine::sharedAutomaticEjectionController();
    }
    tessarine::ImportantNotificationCenter* notifications() override {
        return &tessarine::sharedImportantNotificationCenter();
    }
    std::unique_ptr<tessarine::MenuBarController> makeMenuBar(tessarine::VolumeManager&, tessarine::AlertPresenter&,
                                                              std::function<void()>) override {
        return nullptr;
    }
    std::unique_ptr<tessarine::AlertPresenter> makeAlertPresenter(tessarine::Clock&) override { return nullptr; }
    QCoro::Task<> deliverNotification(tessarine::ImportantNotificationMessage message) override {
        // Made at the first delivery and kept for the rest of the process, so later messages use
        // the same object; as a static it also outlives each suspended delivery.
        static tessarine::DesktopNotifications server(QDBusConnection::sessionBus(),
                                                      tessarine::kApplicationDesktopEntry);
        co_await server.deliver(std::move(message));
    }
    std::unique_ptr<tessarine::ApplicationHooks> adjustHooks(tessarine::ApplicationHooks&) override { return nullptr; }
};

// The shipped program's parts: the live mount root, the shared volume
// manager's command-line face and native lifecycle owner, the protection
// client, the file-system module's registration, the diagnostics (reached
// only where this entry is linked with the full edition: the shipped
// localReader edition refuses them first), the protection service's unit,
// and the windowed application.
class LiveTessarineMountServices final : public tessarine::TessarineMountServices {
public:
    // edition belongs to the base class, so it is set in the body: a constructor's initializer
    // list cannot name an inherited member.
    LiveTessarineMountServices() { edition = tessarine::buildEdition(); }

    std::string mountRoot() override;
    bool hasVolumes() const override { return true; }
    // The command-line mount and eject run on the shared volume manager over
    // the live record.
    std::unique_ptr<tessarine::CommandLineVolumes> makeVolumes() override {
        return tessarine::makeVolumeManagerCommandLineVolumes(tessarine::sharedVolumeManager());
    }
    tessarine::StorageGuardCommandServices* protection() override { return &protection_; }
    bool hasEnsureCurrent() const override { return true; }
    QCoro::Task<tessarine::FSKitRegistrationResult> ensureCurrent() override;
    bool hasNativeLifecycleOwner() const override { return true; }
    QCoro::Task<void> runNativeLifecycleOwner(tessarine::Uuid request,
                                              tessarine::SectorProbeWorkerIdentity parent) override {
        return tessarine::runNativeLifecycleOwnerOf(tessarine::sharedVolumeManager(), request, parent);
    }
    bool hasNativeSessionItemsAudit() const override { return true; }
    std::map<std::string, bool> auditNativeSessionItems(
        const tessarine::SectorProbeRegistration& registration,
        const std::optional<tessarine::SectorProbeBlockIdentity>& identity) override {
        return tessarine::SectorProbeRegistry::auditItems(registration, identity);
    }
    bool hasNativeP4Diagnostic() const override { return true; }
    QCoro::Task<void> runNativeP4Diagnostic(std::string root, std::string stage,
                                            tessarine::CommandLinePassword password, bool block) override {
        // The text is copied out before the wipe, while the password still holds it. This method
        // is no coroutine: both steps are done at the call, before the diagnostic's task is made,
        // and that task gets a string of its own.
        std::string text(password.text());
        password.wipe();
        return tessarine::runNativeP4Diagnostic(tessarine::StorageURL::fileURL(std::move(root)), std::move(stage),
                                                std::move(text), block);
    }
    bool hasSectorP0Probe() const override { return true; }
    QCoro::Task<std::string> runSectorP0Probe(std::string path, tessarine::CommandLinePassword password, bool block,
                                              bool readOnly) override {
        // Same order as in runNativeP4Diagnostic: the request takes its copy of the password, then
        // the original is wiped. The probe is given ownership of a services object made for this
        // run.
        tessarine::SectorP0Request request{std::move(path), std::string(password.text()), block, readOnly};
        password.wipe();
        return tessarine::runSectorP0Probe(tessarine::sharedVolumeManager(), std::move(request),
                                           std::make_unique<tessarine::LiveSectorP0Services>());
    }
    std::string activityLog() override { return tessarine::sharedVolumeManager().log().toStdString(); }
    bool hasExFATDiagnostics() const override { return true; }
    std::unique_ptr<tessarine::ExFATDiagnosticServices> exfatDiagnostics(std::string mountRoot) override {
        return std::make_unique<tessarine::LiveExFATDiagnosticServices>(std::move(mountRoot));
    }
    bool hasGuardServiceManager() const override { return true; }
    tessarine::ServiceManager guardServiceManager() override {
        tessarine::ServiceManager::Configuration configuration;
        // The executable comes from the same environment endpoint that the protection commands
        // use, so the unit and the clients take the service from one setting.
        configuration.guardExecutable = tessarine::StorageGuardClientEndpoint::fromEnvironment().serviceExecutable;
        return tessarine::ServiceManager(std::move(configuration));
    }
    bool hasReplyLossDiagnostic() const override { return true; }
    void runReplyLossDiagnostic(int argc, char** argv, std::string folder) override {
        tessarine::runManagedReplyLossDiagnosticWindows(argc, argv, std::move(folder));
    }
    bool hasWindowedApplication() const override { return true; }
    int runWindowedApplication(int argc, char** argv, tessarine::WindowedLaunchRequest request) override {
        // The setup is handed over before the application starts, because volumeManager() of the
        // windowed parts gives out this same shared manager. Those parts live in this stack frame
        // and are lent by reference until the run returns.
        tessarine::configureSharedVolumeManager(std::make_shared<tessarine::WindowedVolumeManagerSetup>());
        LiveWindowedApplicationServices windowed;
        return tessarine::runWindowedApplication(argc, argv, std::move(request), windowed);
    }

private:
    tessarine::LiveStorageGuardCommandServices protection_;
};

std::string LiveTessarineMountServices::mountRoot() { return tessarine::liveMountRoot(); }

QCoro::Task<tessarine::FSKitRegistrationResult> LiveTessarineMountServices::ensureCurrent() {
    using Found = tessarine::FSKitRegistrationMaintenance::Result;
    using Said = tessarine::FSKitRegistrationResult;
    // The task gets a name and is then moved into co_await, so the await expression holds no
    // temporary task to destroy.
    QCoro::Task<Found> checking = tessarine::FSKitRegistrationMaintenance::shared().ensureCurrent();
    const Found found = co_await std::move(checking);
    // Each kind maps to the kind of the same name. Only failed carries a reason; it leaves the
    // switch for the return below, which also ends the function for a value outside the listed
    // kinds.
    switch (found.kind) {
        case Found::Kind::notInstalled:
            co_return Said{Said::Kind::notInstalled, {}};
        case Found::Kind::current:
            co_return Said{Said::Kind::current, {}};
        case Found::Kind::refreshed:
            co_return Said{Said::Kind::refreshed, {}};
        case Found::Kind::failed:
            break;
    }
    co_return Said{Said::Kind::failed, found.reason};
}

}  // namespace

// The order counts: tracing is closed first, and the log writer is set before the services exist,
// so the engine's lines are already redirected while the services are made and run.
int main(int argc, char** argv) {
    // Not traceable by other processes of the same user: the process holds
    // passwords and talks to the protection service on the user's behalf.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Standard error is the user's: the engine's lines go to the system log.
    engine_log_set_writer([](const char* line) {
        std::string_view text(line);
        // One newline at the end is cut: "read failed\n" is logged as "read failed", while "a\n\n"
        // keeps one. An empty line stays as it is. text only views the engine's buffer; no copy is
        // made here.
        if (text.ends_with('\n')) text.remove_suffix(1);
        tessarine::unifiedLog("com.ombrix.tessarinemount.engine", "engine", tessarine::LogLevel::error, text);
    });
    // Lives in main's frame and is passed by reference, so it outlasts the whole run, and with it
    // the protection_ member that protection() points to.
    LiveTessarineMountServices services;
    return tessarine::runTessarineMount(argc, argv, services);
}
