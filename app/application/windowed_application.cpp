/*
 * Assembles the windowed application, runs its event loop and wires outside events to the
 * controller. build() creates the parts in dependency order, because later ones take references to
 * earlier ones, and the controller comes last since it takes nearly all of them. Where the
 * services offer a part of their own, that one is used; otherwise a default is made here. Signals,
 * session logout, activation changes and password changes then all arrive at the controller, which
 * decides what follows.
 */
#include "app/application/windowed_application.h"

#include "app/cloud/domain/live_cloud_domain_platform.h"

#include <QGuiApplication>
#include <QSessionManager>

#include "app/application/instance_channel.h"
#include "app/application/live_application_volumes.h"
#include "app/application/live_storage_file_operation_services.h"
#include "app/protection/live_settings_model_services.h"
#include "app/records/saved_passwords.h"
#include "app/runtime/main_actor.h"
#include "app/settings/cloud_sync_folders.h"
#include "app/settings/volume_manager_ejection_hooks.h"
#include "app/ui/diagnostics/diagnostic_report_live.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/dialog_symbols.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/storage_guard_widget_notice_presenter.h"
#include "app/volumes/volume_manager.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

WindowedApplication::WindowedApplication(int argc, char** argv, WindowedLaunchRequest request,
                                         WindowedApplicationServices& services)
    : argc_(argc), argv_(argv), request_(std::move(request)), services_(services) {}

WindowedApplication::~WindowedApplication() = default;

int WindowedApplication::run() {
    build();
    // Launched from the loop, so that its end can end the loop.
    QMetaObject::invokeMethod(&*ownedController_, &ApplicationController::launch, Qt::QueuedConnection);
    // Returns the status given to QCoreApplication::exit(), which replyToTermination() calls.
    const int status = QApplication::exec();
    // Removed while the controller still exists, so that no later change of the passwords reaches
    // a closure of this object.
    SavedPasswordStore::removeChangeObserver(passwordObserver_);
    return status;
}

void WindowedApplication::build() {
    // First of all, as Qt needs the QApplication before any widget is created.
    buildApplication();
    clock_.emplace();
    alerts_ = services_.makeAlertPresenter(*clock_);
    if (!alerts_) alerts_ = std::make_unique<QtAlertPresenter>(*clock_);
    manager_ = &services_.volumeManager();
    workspace_ = std::make_shared<DesktopWorkspace>();
    cloudDomain_.emplace(std::make_shared<LiveCloudDomainPlatform>(workspace_));
    panels_ = std::make_shared<QtFilePanelPresenter>();
    // Dereferences the alerts, the panels, the manager and the cloud domain, so it has to stay
    // below all four. The storage protection that follows takes a reference to what is built here.
    buildStorageOperations();
    buildStorageProtection();
    quietEvents_.emplace();
    // The services' own event source wins; the quiet one fills in when they return null. Either
    // way the pointer is set before the ejection and the controller dereference it.
    systemEvents_ = services_.systemEvents();
    if (!systemEvents_) systemEvents_ = &*quietEvents_;
    notifications_ = services_.notifications();
    // The start-up clean-up's task runs on with a copy of the closure, which
    // reaches the cloud domain alone.
    volumes_ = std::make_unique<LiveApplicationVolumes>(*manager_, *alerts_,
                                                        [&cloudDomain = *cloudDomain_] { return cloudDomain.sync(); });
    diagnostics_.emplace(std::make_shared<LiveDiagnosticReportServices>(*manager_, *alerts_, workspace_, panels_));
    buildWindows();
    buildMenuBar();
    buildAutomaticEjection();
    // Needs the volumes, windows, menu bar and events in place, since it dereferences each of
    // them. Parts made earlier reach the controller through `controller_`, which is null until
    // now.
    buildController();
    connectController();
}

void WindowedApplication::buildApplication() {
    application_.emplace(argc_, argv_);
    registerMainActor();
    // The application lives on in the tray with no window open, so closing the last window must
    // not end the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Tessarine Mount");
    QGuiApplication::setDesktopFileName("tessarine-mount");
    // The one application icon: the windows, About and the launcher's.
    QApplication::setWindowIcon(dialogSymbolIcon(DialogSymbol::applicationIcon));
}

void WindowedApplication::buildStorageOperations() {
    storageOperations_.emplace(std::make_shared<LiveStorageFileOperationServices>(
        *alerts_, *panels_, *manager_, *cloudDomain_, StorageGuardClientEndpoint::fromEnvironment()));
}

void WindowedApplication::buildStorageProtection() {
    StorageFileOperationFlow& storageOperations = *storageOperations_;
    auto protectionServices =
        std::make_unique<LiveSettingsModelServices>(StorageGuardClientEndpoint::fromEnvironment());
    // The closure reaches openSettings() through `this`, so the model holding it must not outlive
    // this object; as a member it cannot.
    protectionServices->presenter =
        std::make_shared<StorageGuardWidgetNoticePresenter>(storageOperations, [this] { openSettings(); });
    storageProtection_.emplace(std::move(protectionServices));
}

void WindowedApplication::buildAutomaticEjection() {
    // `automaticEjection_` is what the hooks use, whoever owns the controller behind it.
    // `ownEjection_` is filled only when the services bring none, and stays null otherwise.
    automaticEjection_ = services_.automaticEjection();
    if (!automaticEjection_) {
        ownEjection_ = std::make_unique<AutomaticEjectionController>(
            std::make_shared<VolumeManagerEjectionHooks>(*manager_), *clock_, *systemEvents_);
        automaticEjection_ = ownEjection_.get();
    }
}

void WindowedApplication::buildController() {
    // Null means no replacement, and this object serves as the hooks. A replacement is kept in a
    // member declared before the controller, so it is destroyed after the controller that refers
    // to it.
    adjustedHooks_ = services_.adjustHooks(*this);
    ApplicationHooks& hooks = adjustedHooks_ ? *adjustedHooks_ : *this;
    // A copy of the launch request, which the forwarding to a running instance reads too.
    ownedController_.emplace(
        ApplicationController::Parts{*volumes_, *windows_, *menuBar_, *alerts_, *systemEvents_, *clock_, hooks},
        request_);
    controller_ = &*ownedController_;
}

void WindowedApplication::connectController() {
    ApplicationController& owned = *ownedController_;
    terminationSignals_.emplace();
    // An interrupt asks for an ordinary quit, while SIGTERM and the session's logout below take
    // the power-off path.
    QObject::connect(&*terminationSignals_, &TerminationSignals::interruptRequested, &owned,
                     &ApplicationController::requestTermination);
    // The controller is the context object of the connection, so the connection ends with it and
    // the captured reference is not used afterwards.
    QObject::connect(&*terminationSignals_, &TerminationSignals::terminateRequested, &owned,
                     [&owned] { owned.requestPowerOffTermination(); });
    // The session manager's logout.
    QObject::connect(&*application_, &QGuiApplication::commitDataRequest, &owned,
                     [&owned](QSessionManager&) { owned.requestPowerOffTermination(); });
    QObject::connect(&*application_, &QGuiApplication::applicationStateChanged, &owned,
                     [&owned](Qt::ApplicationState state) {
                         // Every state but active counts as resigned: inactive, hidden and
                         // suspended all take the second branch.
                         if (state == Qt::ApplicationActive)
                             owned.didBecomeActive();
                         else
                             owned.didResignActive();
                     });
    // A copy of the pointer, which sees the controller go.
    passwordObserver_ = SavedPasswordStore::addChangeObserver([controller = controller_] {
        // Queued, so the controller hears of the change from its event loop and not in the middle
        // of the store's own change call.
        QMetaObject::invokeMethod(
            controller,
            [controller] {
                if (controller) controller->savedPasswordsChanged();
            },
            Qt::QueuedConnection);
    });
}

void WindowedApplication::quit() {
    // Before buildController() has run, the pointer is null and the request is dropped.
    if (controller_) controller_->requestTermination();
}

bool WindowedApplication::inCloudSyncFolder(const std::string& path) {
    // Static, so it can be passed around without an object. The namespace is needed because the
    // hook isInCloudSyncFolder() hides the free function.
    return tessarine::isInCloudSyncFolder(path, UserDefaults::standard());
}

}  // namespace tessarine
