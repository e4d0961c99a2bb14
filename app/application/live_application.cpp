#include "app/application/live_application.h"

#include "app/cloud/domain/cloud_domain_live.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>
#include <QUrl>

#include <cstdio>

#include "app/application/application_controller.h"
#include "app/application/coordinator_application_windows.h"
#include "app/application/instance_channel.h"
#include "app/application/instance_lock.h"
#include "app/application/live_application_volumes.h"
#include "app/application/termination_signals.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/google_sign_in.h"
#include "app/protection/storage_guard_extension_maintenance.h"
#include "app/protection/storage_guard_settings_model.h"
#include "app/records/saved_passwords.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/user_defaults_observer.h"
#include "app/settings/automatic_ejection_controller.h"
#include "app/settings/cloud_sync_folders.h"
#include "app/settings/important_notification_center.h"
#include "app/settings/pending_important_notification_store.h"
#include "app/settings/storage_setup_live_hooks.h"
#include "app/settings/volume_sidebar_state_publisher.h"
#include "app/ui/diagnostics/debug_log_view.h"
#include "app/ui/diagnostics/diagnostic_report_live.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/dialog_symbols.h"
#include "app/ui/dialogs/file_manager_reveal.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/ui/newstorage/live_new_storage_sheet.h"
#include "app/ui/settings/settings_view.h"
#include "app/ui/settings/storage_setup_view.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/storage_file_operation_flow.h"
#include "app/ui/shell/tray_menu_bar_controller.h"
#include "app/ui/storage_guard_widget_notice_presenter.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/fskit_registration.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/mount_watcher.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_bootstrap_cache.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {
namespace {

constexpr const char* kStorageQuitCredentialBehaviorKey = "StorageQuitCredentialBehavior";
constexpr const char* kCloudQuitCredentialBehaviorKey = "CloudQuitCredentialBehavior";

bool quitLogsOut(const char* key) { return UserDefaults::standard().stringValue(key) == "logOut"; }

void writeStandardErrorLine(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

LiveSystemOptions windowedVolumeManagerOptions() {
    LiveSystemOptions options;
    bindLiveMounts(options);
    options.guard = liveStorageGuardVolumeOperations();
    // Asked while the application runs, in alerts of their own.
    static LiveClock clock;
    static QtAlertPresenter alerts(clock);
    bindStorageQuestions(options, alerts);
    options.revealMountPoint = [](StorageURL mountPoint) {
        showFolderInFileManager(mountPoint.path(), [](const std::string& folder) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
        });
    };
    return options;
}

VolumeManager::Environment windowedVolumeManagerEnvironment() {
    VolumeManager::Environment environment;
    // An unmount from outside is seen as it happens, not at the next poll.
    environment.unmountEvents = liveMountWatcher(liveMountRoot());
    // The file-system host as the module listing finds it installed.
    environment.neighbours.installedFileSystemModules = []() -> QCoro::Task<std::vector<InstalledFileSystemModule>> {
        QCoro::Task<std::optional<std::vector<FSKitRegistrationMaintenance::Module>>> listing =
            fskit_registration::fetchModules(fskit_registration::installedModules);
        const std::optional<std::vector<FSKitRegistrationMaintenance::Module>> modules = co_await std::move(listing);
        std::vector<InstalledFileSystemModule> installed;
        if (modules)
            for (const FSKitRegistrationMaintenance::Module& module : *modules)
                installed.push_back({module.identifier, module.enabled});
        co_return installed;
    };
    return environment;
}

int runWindowedApplication(int argc, char** argv, WindowedLaunchRequest request, WindowedApplicationServices services) {
    QApplication application(argc, argv);
    registerMainActor();
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Tessarine Mount");
    QGuiApplication::setDesktopFileName("tessarine-mount");
    // The one application icon: the windows, About and the launcher's.
    QApplication::setWindowIcon(dialogSymbolIcon(DialogSymbol::applicationIcon));

    LiveClock clock;
    std::unique_ptr<AlertPresenter> alerts =
        services.makeAlertPresenter ? services.makeAlertPresenter(clock) : std::make_unique<QtAlertPresenter>(clock);
    VolumeManager& manager = services.volumeManager();
    auto workspace = std::make_shared<DesktopWorkspace>();
    CloudDomain cloudDomain(liveCloudDomainPlatform(workspace));
    auto panels = std::make_shared<QtFilePanelPresenter>();
    auto inCloudSyncFolder = [](const std::string& path) {
        return isInCloudSyncFolder(path, UserDefaults::standard());
    };
    // The closed-storage file operations of the menu, the file manager's
    // services and the protection notices; one flow at a time.
    StorageFileOperationServices operationServices{
        .presenter = *alerts,
        .panels = *panels,
        .isTerminating = [&manager] { return manager.isTerminating(); },
        .isInCloudSyncFolder = inCloudSyncFolder,
        .fileProviderLookup = [&cloudDomain](const StorageURL& url) { return cloudDomain.domainOfFile(url); }};
    operationServices.useStorageGuard(StorageGuardClientEndpoint::fromEnvironment());
    StorageFileOperationFlow storageOperations(std::move(operationServices));

    // Storage protection's model for the Settings window; it outlives every
    // window that shows it. The launch starts its notice poll.
    auto openSettingsWindow = std::make_shared<std::function<void()>>();
    StorageGuardSettingsModel::Services protectionServices =
        StorageGuardSettingsModel::Services::live(StorageGuardClientEndpoint::fromEnvironment());
    protectionServices.presenter =
        std::make_shared<StorageGuardWidgetNoticePresenter>(StorageGuardWidgetNoticePresenter::Hooks{
            [&storageOperations] { return storageOperations.isWorking(); },
            [&storageOperations](StorageFileOperationAction action,
                                 const std::optional<StorageGuardDeniedSource>& source,
                                 const std::optional<StorageGuardDeniedSource>& destination) {
                storageOperations.begin(action, std::nullopt, source, destination);
            },
            [openSettingsWindow] {
                if (*openSettingsWindow) (*openSettingsWindow)();
            }});
    StorageGuardSettingsModel storageProtection(std::move(protectionServices));
    SystemEvents quietEvents;
    SystemEvents& systemEvents = services.systemEvents ? services.systemEvents() : quietEvents;
    std::optional<AppInstanceLock> instanceLock;
    int exitStatus = 0;

    QPointer<ApplicationController> controller;
    std::unique_ptr<LiveApplicationVolumes> volumes;
    std::unique_ptr<ApplicationWindows> windows;
    std::unique_ptr<MenuBarController> menuBar;
    std::unique_ptr<InstanceRequestServer> server;
    ImportantNotificationCenter* notifications = services.notifications ? &services.notifications() : nullptr;
    volumes = std::make_unique<LiveApplicationVolumes>(manager, *alerts, [&cloudDomain] { return cloudDomain.sync(); });
    auto quit = [&controller] {
        if (controller) controller->requestTermination();
    };
    // Before the commands that reach it, so that it outlives them.
    AppDiagnosticReportCoordinator diagnostics(liveDiagnosticReportServices(manager, *alerts, workspace, panels));
    std::unique_ptr<AppCommands> commands;
    // The coordinator is the tray's and the menu commands' windows target;
    // its windows take the commands' keys.
    CoordinatorApplicationWindows* coordinated = nullptr;
    if (services.makeWindows) {
        windows = services.makeWindows(manager, *alerts);
    } else {
        // The application's own settings stand in for the system's.
        auto settingsOwner = std::make_shared<AppWindowCoordinator*>(nullptr);
        auto openSettings = [settingsOwner] {
            if (*settingsOwner) (*settingsOwner)->showSettings();
        };
        *openSettingsWindow = openSettings;
        LiveWindowServices windowServices{
            manager,
            *alerts,
            clock,
            workspace,
            panels,
            std::make_shared<UserDefaultsObserver>(),
            [&menuBar] {
                if (menuBar) menuBar->close();
            },
            [&menuBar] {
                if (menuBar) menuBar->show();
            },
            liveStorageSetupHooks(StorageSetupServices::live()),
            openSettings,
            [&commands](QWidget& window) {
                if (commands) commands->addShortcuts(window);
            },
            [&storageProtection, &alerts, &manager, &cloudDomain]() -> QWidget* {
                return SettingsView::makeLive(storageProtection, *alerts, manager,
                                              [&cloudDomain] { return cloudDomain.signalCloudWorkingSet(); });
            },
            [&manager]() -> QWidget* { return new DebugLogView(manager); },
            [](StorageSetupModel& model, std::function<void()> cancel) -> QWidget* {
                return new StorageSetupView(model, std::move(cancel));
            },
            [&manager, panels](std::function<void()> finish) -> QWidget* {
                return makeLiveNewStorageSheet(manager, SavedStorageLibrary::shared(), panels, UserDefaults::standard(),
                                               notifyImportantEvent, std::move(finish));
            },
            cloudDomain};
        auto coordinator =
            std::make_unique<AppWindowCoordinator>(manager, liveWindowCoordinatorHooks(std::move(windowServices)));
        *settingsOwner = coordinator.get();
        auto owned = std::make_unique<CoordinatorApplicationWindows>(std::move(coordinator), *alerts);
        coordinated = owned.get();
        windows = std::move(owned);
    }
    WindowCoordinator* windowTargets = coordinated ? &coordinated->shellTargets() : nullptr;
    if (services.makeMenuBar) {
        menuBar = services.makeMenuBar(manager, *alerts, quit);
    } else {
        TrayMenuBarController::Targets trayTargets{
            manager, *alerts, liveMountedStorageProcesses, windowTargets, quit, {}, {}, {}};
        auto tray = std::make_unique<TrayMenuBarController>(std::move(trayTargets));
        // The tray's secondary-click menu holds the menu commands.
        commands = std::make_unique<AppCommands>(AppCommands::Targets{manager,
                                                                      *alerts,
                                                                      liveMountedStorageProcesses,
                                                                      windowTargets,
                                                                      tray.get(),
                                                                      &diagnostics,
                                                                      &storageOperations,
                                                                      {},
                                                                      quit});
        tray->setCommands(*commands);
        // An account changed from anywhere, the tray's rows or a URL, shows at once.
        if (coordinated) {
            QObject::connect(&coordinated->coordinator(), &AppWindowCoordinator::cloudAccountsChanged, tray.get(),
                             [model = &tray->cloudModel()] { model->refresh(); });
        }
        menuBar = std::move(tray);
    }

    std::unique_ptr<AutomaticEjectionController> ownEjection;
    if (!services.automaticEjection) {
        AutomaticEjectionController::Hooks ejectionHooks;
        ejectionHooks.settings = [] { return AutomaticEjectionSettings::current(); };
        ejectionHooks.idleSeconds = []() -> QCoro::Task<double> { co_return 0.0; };
        ejectionHooks.hasMountedVolumes = [&manager] { return !manager.volumes().empty(); };
        ejectionHooks.ejectAll = [&manager] { return manager.ejectAll(std::nullopt, false); };
        ejectionHooks.appendLog = [&manager](const std::string& line) { manager.appendLog(line); };
        ejectionHooks.notifyFailures = [](AutomaticEjectionReason, int64_t) {};
        ownEjection = std::make_unique<AutomaticEjectionController>(std::move(ejectionHooks), clock, systemEvents);
    }
    AutomaticEjectionController& automaticEjection =
        services.automaticEjection ? services.automaticEjection() : *ownEjection;

    // A refused file-manager action is said on standard error by the launch
    // that asked, and as a desktop notification where one can be shown.
    auto notifyRefusal = [deliver = services.deliverNotification](const QString& text) {
        if (!deliver) return;
        ImportantNotificationMessage message{"finder-service-refused", "Tessarine Mount", text.toStdString(), false};
        [](std::function<QCoro::Task<>(ImportantNotificationMessage)> send,
           ImportantNotificationMessage shown) -> QCoro::Task<> {
            try {
                co_await send(std::move(shown));
            } catch (const std::exception&) {
                // Standard error already has the text.
            }
        }(deliver, std::move(message));
    };

    ApplicationHooks hooks;
    hooks.missingEntitlements = missingLaunchEntitlements;
    hooks.acquireInstanceLock = [&instanceLock] {
        instanceLock = AppInstanceLock::acquire();
        return instanceLock.has_value();
    };
    hooks.forwardToRunningInstance = [forwarded = instanceRequestFor(request), &exitStatus] {
        const std::optional<InstanceReply> reply = sendInstanceRequest(instanceSocketPath(), forwarded);
        if (!reply) return false;
        if (reply->error) {
            writeStandardErrorLine("tessarine-mount: " + *reply->error);
            exitStatus = 1;
        }
        return true;
    };
    hooks.registerServicesProvider = [&] {
        server = std::make_unique<InstanceRequestServer>(
            [&controller, notifyRefusal](const InstanceRequest& received) -> std::optional<std::string> {
                if (!controller) return std::nullopt;
                switch (received.kind) {
                    case InstanceRequest::Kind::activate:
                        controller->reopen();
                        break;
                    case InstanceRequest::Kind::openURLs:
                        controller->openURLs(received.urls);
                        break;
                    case InstanceRequest::Kind::openStorage:
                        controller->performLauncherCommand(LauncherCommand::openStorage);
                        break;
                    case InstanceRequest::Kind::storageLibrary:
                        controller->performLauncherCommand(LauncherCommand::storageLibrary);
                        break;
                    case InstanceRequest::Kind::service:
                        if (const std::optional<QString> refusal = controller->performService(received.service)) {
                            notifyRefusal(*refusal);
                            return refusal->toStdString();
                        }
                        break;
                }
                return std::nullopt;
            });
        server->listen(instanceSocketPath());
    };
    hooks.ensureFileSystemRegistration = []() -> QCoro::Task<> {
        co_await FSKitRegistrationMaintenance::shared().ensureCurrent();
    };
    hooks.scheduleProtectionRefresh = [] { StorageGuardExtensionMaintenance::shared().requestRefresh(); };
    // The protection notices: the service's denial queue, polled while the console session is this user's.
    hooks.startProtectionMonitoring = [&storageProtection] { storageProtection.startPolling(); };
    hooks.publishSidebarState = [&manager](std::vector<MountedVolume> list) {
        return publishVolumeSidebarState(manager, std::move(list));
    };
    hooks.deliverPendingNotification = [notifications]() -> QCoro::Task<> {
        if (!notifications) co_return;
        QCoro::Task<> delivering = notifications->deliverPending();
        co_await std::move(delivering);
    };
    hooks.savePendingLogoutNotification = [](int64_t count, bool unfinished) {
        return PendingImportantNotificationStore::makeDefault().save(count, unfinished);
    };
    hooks.storageQuitLogsOut = [] { return quitLogsOut(kStorageQuitCredentialBehaviorKey); };
    hooks.cloudQuitLogsOut = [] { return quitLogsOut(kCloudQuitCredentialBehaviorKey); };
    hooks.googleSignOut = [] { return GoogleSignIn::signOutInBackground(); };
    hooks.removeAllCloudCredentials = [] { return CloudStoreIO::removeAllInBackground(); };
    hooks.tearDownCloudDomain = [&manager]() -> QCoro::Task<> {
        QCoro::Task<bool> removing = manager.removeLegacyCloudNamespaceMounts(std::nullopt);
        if (!co_await std::move(removing)) manager.appendLog("a cloud drive stayed mounted at quit");
    };
    hooks.removeCloudBootstrapTemporaries = [] {
        auto work = [] { return int64_t(clearCloudBootstrapCache(std::nullopt)); };
        return runBlockingWork(WorkPriority::userInitiated, std::move(work));
    };
    hooks.startAutomaticEjection = [&automaticEjection] { automaticEjection.start(); };
    hooks.stopAutomaticEjection = [&automaticEjection] { automaticEjection.stop(); };
    hooks.awaitAutomaticEjection = [&automaticEjection]() -> QCoro::Task<> {
        if (const auto& running = automaticEjection.automaticEjectionTask()) {
            SharedTask<AutomaticEjectionController::Failures> task = *running;
            co_await task;
        }
    };
    hooks.systemPowerOffInProgress = [&automaticEjection] { return automaticEjection.systemPowerOffInProgress(); };
    hooks.setSystemPowerOffInProgress = [&automaticEjection](bool value) {
        automaticEjection.setSystemPowerOffInProgress(value);
    };
    hooks.replyToTermination = [&exitStatus](bool terminate) {
        if (terminate) QCoreApplication::exit(exitStatus);
    };
    hooks.handleCloudContextAction = [coordinated](const std::string& url) {
        return coordinated != nullptr && coordinated->handleCloudContextAction(url);
    };
    // Sign-in ends on its loopback redirect, never on a URL of the application's.
    hooks.handleGoogleSignIn = [](const std::string&) { return false; };
    hooks.pendingAuthorizationScheme = [] { return std::optional<std::string>(); };
    hooks.completeAuthorization = [](const std::string&) {};
    hooks.isInCloudSyncFolder = inCloudSyncFolder;
    hooks.beginStorageFileOperation = [&storageOperations](StorageFileOperationAction action, const StorageURL& url) {
        return storageOperations.begin(action, url.path(), std::nullopt, std::nullopt);
    };
    hooks.reportRefusedService = [notifyRefusal](const QString& text) {
        writeStandardErrorLine("tessarine-mount: " + text.toStdString());
        notifyRefusal(text);
    };
    if (services.adjustHooks) services.adjustHooks(hooks);

    ApplicationController owned(
        ApplicationController::Parts{*volumes, *windows, *menuBar, *alerts, systemEvents, clock, std::move(hooks)},
        std::move(request));
    controller = &owned;

    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::interruptRequested, &owned,
                     &ApplicationController::requestTermination);
    QObject::connect(&terminationSignals, &TerminationSignals::terminateRequested, &owned,
                     [&owned] { owned.requestPowerOffTermination(); });
    // The session manager's logout.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &owned,
                     [&owned](QSessionManager&) { owned.requestPowerOffTermination(); });
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &owned,
                     [&owned](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             owned.didBecomeActive();
                         else
                             owned.didResignActive();
                     });
    const uint64_t passwordObserver = SavedPasswordStore::addChangeObserver([controller] {
        QMetaObject::invokeMethod(
            controller,
            [controller] {
                if (controller) controller->savedPasswordsChanged();
            },
            Qt::QueuedConnection);
    });

    // Launched from the loop, so that its end can end the loop.
    QMetaObject::invokeMethod(&owned, &ApplicationController::launch, Qt::QueuedConnection);
    const int status = QApplication::exec();
    SavedPasswordStore::removeChangeObserver(passwordObserver);
    return status;
}

}  // namespace tessarine
