// The windowed tessarine-mount with a scripted volume manager (over the fake
// system), windows, alerts and menu-bar window, for the tests that run it as
// a process. What the application asked of them is appended to the file
// TESSARINE_SCRIPT_REPORT names, one JSON object a line:
//   {"menuBar":"start"|"show"}, {"windows":"presentMountPrompt","urls":[…]},
//   {"alert":MESSAGE,"text":INFORMATIVE}, {"reply":true|false,"log":[…]}
// TESSARINE_SCRIPT_VOLUMES names mounted volumes (comma-separated);
// TESSARINE_SCRIPT_BUSY=1 makes every unmount answer "busy".

#include <QCoro/QCoroTask>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/application/live_application.h"
#include "app/settings/live/shared_settings_services.h"
#include "app/shell/tessarine_mount_entry.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/command_targets.h"
#include "tests/app/shell/bare_mount_services.h"
#include "tests/app/volumes/volume_test_support.h"

namespace {

using namespace tessarine;

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// not allowed. Callers therefore cannot tell unset from empty.
std::string script(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The file is opened for appending and closed again within the one statement, so each line is
// written out before the next step runs and a test can poll the file while the process lives.
// Without a path, nothing is reported.
void report(const nlohmann::json& entry) {
    const std::string path = script("TESSARINE_SCRIPT_REPORT");
    if (!path.empty()) std::ofstream(path, std::ios::app) << entry.dump() << "\n";
}

// Splits the manager's log into messages without their bracketed prefix, so tests need not know
// it. In "[12:00] Box" the bracket is at 6 and the text is kept from 8 on, giving "Box". Each line
// has to carry such a prefix and one space.
std::vector<std::string> lines(const QString& text) {
    std::vector<std::string> out;
    std::stringstream stream(text.toStdString());
    for (std::string line; std::getline(stream, line);) out.push_back(line.substr(line.find(']') + 2));
    return out;
}

// Stands for a user whose storage setup is complete. Nothing is drawn, and the requests that would
// open or change a window become report lines.
class ReportingWindows final : public ApplicationWindows {
public:
    // Finishes at once, so start-up goes on to the menu bar without anyone at the screen.
    QCoro::Task<> requireStorageSetup() override { co_return; }
    bool hasSetupWindow() const override { return false; }
    void refreshStorageSetup() override {}
    void dismissStorageSetup(bool) override {}
    void performSidebarAction(VolumeSidebarActionRequest request) override {
        report({{"windows", "performSidebarAction"}, {"mount", request.mountPoint}});
    }
    void presentMountPrompt(std::vector<StorageURL> urls) override {
        // Made an array explicitly: a default json value is null, and an empty list of files would
        // then be reported as null instead of [].
        nlohmann::json paths = nlohmann::json::array();
        for (const StorageURL& url : urls) paths.push_back(url.path());
        report({{"windows", "presentMountPrompt"}, {"urls", paths}});
    }
    void openStorageForMount(StorageURL url) override {
        report({{"windows", "openStorageForMount"}, {"url", url.path()}});
    }
    // The flag for adding a password is left out of the report, so adding and changing look the
    // same to a test.
    void showPasswordChange(StorageURL url, bool) override {
        report({{"windows", "showPasswordChange"}, {"url", url.path()}});
    }
    void showStorageLibrary() override { report({{"windows", "showStorageLibrary"}}); }
    void chooseStorageToMount() override { report({{"windows", "chooseStorageToMount"}}); }
    QCoro::Task<bool> addToSavedStorages(StorageURL) override { co_return true; }
    void alert(const QString& message) override { report({{"windows", "alert"}, {"text", message.toStdString()}}); }
};

// Answers an alert as soon as it is reported. No modal loop runs, so a process without a user
// cannot hang on a question.
class ReportingAlerts final : public AlertPresenter {
public:
    int runModal(const AlertContent& alert) override {
        report({{"alert", alert.message.toStdString()}, {"text", alert.informativeText.toStdString()}});
        return kAlertAbortResponse;
    }
    // Takes the same path as runModal(). The stop token and the callback are ignored because the
    // answer is there before either could matter.
    QCoro::Task<int> runModalSession(AlertContent alert, std::stop_token, std::function<bool()>) override {
        co_return runModal(alert);
    }
};

class ReportingMenuBar final : public MenuBarController {
public:
    void start() override { report({{"menuBar", "start"}}); }
    void show() override { report({{"menuBar", "show"}}); }
    void close() override {}
    std::string stateDescription() const override { return "scripted"; }
};

// Kept at namespace scope because two objects need it: the services create it and the hooks read
// its log when replying. It is null before makeScriptedManager() runs and again after the run has
// ended.
std::unique_ptr<testing::FakeManager> scriptedManager;

// The application's own hooks, but for the file-system registration and the
// protection refresh, which would ask outside the scripted parts, and the
// reply, which is reported first.
class ScriptedHooks final : public ApplicationHooks {
public:
    // Keeps a reference, so the live hooks must outlive this wrapper.
    explicit ScriptedHooks(ApplicationHooks& live) : live_(live) {}

    std::vector<std::string> missingEntitlements() override { return live_.missingEntitlements(); }
    bool acquireInstanceLock() override { return live_.acquireInstanceLock(); }
    bool forwardToRunningInstance() override { return live_.forwardToRunningInstance(); }
    void registerServicesProvider() override { live_.registerServicesProvider(); }
    QCoro::Task<> ensureFileSystemRegistration() override { co_return; }
    void scheduleProtectionRefresh() override {}
    void startProtectionMonitoring() override { live_.startProtectionMonitoring(); }
    // Hands back the live task itself instead of awaiting it here, so results and exceptions reach
    // the caller directly. The list is moved on because it is not used again.
    QCoro::Task<> publishSidebarState(std::vector<MountedVolume> volumes) override {
        return live_.publishSidebarState(std::move(volumes));
    }
    void startAutomaticEjection() override { live_.startAutomaticEjection(); }
    void stopAutomaticEjection() override { live_.stopAutomaticEjection(); }
    QCoro::Task<> deliverPendingNotification() override { return live_.deliverPendingNotification(); }
    QCoro::Task<> awaitAutomaticEjection() override { return live_.awaitAutomaticEjection(); }
    bool systemPowerOffInProgress() override { return live_.systemPowerOffInProgress(); }
    void setSystemPowerOffInProgress(bool inProgress) override { live_.setSystemPowerOffInProgress(inProgress); }
    QCoro::Task<> savePendingLogoutNotification(int64_t failedEjectionCount, bool cleanupDidNotFinish) override {
        return live_.savePendingLogoutNotification(failedEjectionCount, cleanupDidNotFinish);
    }
    bool storageQuitLogsOut() override { return live_.storageQuitLogsOut(); }
    bool cloudQuitLogsOut() override { return live_.cloudQuitLogsOut(); }
    QCoro::Task<> googleSignOut() override { return live_.googleSignOut(); }
    QCoro::Task<> removeAllCloudCredentials() override { return live_.removeAllCloudCredentials(); }
    QCoro::Task<> tearDownCloudDomain() override { return live_.tearDownCloudDomain(); }
    QCoro::Task<int64_t> removeCloudBootstrapTemporaries() override { return live_.removeCloudBootstrapTemporaries(); }
    // The report comes first because the live reply may let the process end, and the line has to
    // be in the file by then. Tests rely on it being the last entry and read the manager's log
    // from it. Without a manager the log is an empty array.
    void replyToTermination(bool terminate) override {
        report({{"reply", terminate},
                {"log", scriptedManager ? lines(scriptedManager->manager->log()) : std::vector<std::string>{}}});
        live_.replyToTermination(terminate);
    }
    bool handleCloudContextAction(const std::string& url) override { return live_.handleCloudContextAction(url); }
    bool handleGoogleSignIn(const std::string& url) override { return live_.handleGoogleSignIn(url); }
    std::optional<std::string> pendingAuthorizationScheme() override { return live_.pendingAuthorizationScheme(); }
    void completeAuthorization(const std::string& url) override { live_.completeAuthorization(url); }
    bool beginStorageFileOperation(StorageFileOperationAction action, StorageURL url) override {
        return live_.beginStorageFileOperation(action, std::move(url));
    }
    bool isInCloudSyncFolder(const std::string& path) override { return live_.isInCloudSyncFolder(path); }
    void reportRefusedService(const QString& text) override { live_.reportRefusedService(text); }

private:
    ApplicationHooks& live_;
};

// Creates the manager and fills it from the environment. Another call would replace it and leave
// the reference returned before dangling, so it is meant to run once per process.
VolumeManager& makeScriptedManager() {
    scriptedManager = std::make_unique<testing::FakeManager>();
    std::stringstream names(script("TESSARINE_SCRIPT_VOLUMES"));
    // Empty names are skipped, so an unset variable gives no volumes and "Box,,Tmp" gives two.
    // "Box" becomes the container /s/Box.tvc mounted at /media/test/Box.
    for (std::string name; std::getline(names, name, ',');)
        if (!name.empty())
            scriptedManager->manager->appendVolume(
                testing::mountedVolume(name, "/s/" + name + ".tvc", "/media/test/" + name));
    // Set as the default answer, so an unmount that is tried again fails in the same way. Values
    // other than "1" leave the fake's normal behaviour.
    if (script("TESSARINE_SCRIPT_BUSY") == "1")
        scriptedManager->fake.unmountAndEject.setDefault([](StorageURL) { throw PlatformError::posix(EBUSY); });
    return *scriptedManager->manager;
}

// The scripted parts; the automatic ejection and the notifications are the
// application's own stand-ins.
class ScriptedServices final : public WindowedApplicationServices {
public:
    VolumeManager& volumeManager() override { return makeScriptedManager(); }
    std::unique_ptr<ApplicationWindows> makeWindows(VolumeManager&, AlertPresenter&) override {
        return std::make_unique<ReportingWindows>();
    }
    // logind's signals and delay inhibitor, on the bus DBUS_SYSTEM_BUS_ADDRESS names.
    SystemEvents* systemEvents() override {
        // Without the variable at "1" the answer is null and sharedSystemEvents() is not called,
        // so a test that provides no bus of its own does not ask for the shared one here.
        return script("TESSARINE_SCRIPT_LOGIND") == "1" ? &sharedSystemEvents() : nullptr;
    }
    AutomaticEjectionController* automaticEjection() override { return nullptr; }
    ImportantNotificationCenter* notifications() override { return nullptr; }
    std::unique_ptr<MenuBarController> makeMenuBar(VolumeManager&, AlertPresenter&, std::function<void()>) override {
        return std::make_unique<ReportingMenuBar>();
    }
    // The clock is not needed, because these alerts answer without waiting.
    std::unique_ptr<AlertPresenter> makeAlertPresenter(Clock&) override { return std::make_unique<ReportingAlerts>(); }
    QCoro::Task<> deliverNotification(ImportantNotificationMessage) override { co_return; }
    // Wraps the live hooks instead of replacing them, so locking, forwarding to a running instance
    // and the pending logout notification are exercised for real.
    std::unique_ptr<ApplicationHooks> adjustHooks(ApplicationHooks& live) override {
        return std::make_unique<ScriptedHooks>(live);
    }
};

// The entry's parts: a mount root and the scripted windowed application.
class ScriptedMountServices final : public tessarine::testing::BareTessarineMountServices {
public:
    // The same folder under which makeScriptedManager() places its mount points; change both
    // together.
    std::string mountRoot() override { return "/media/test"; }
    bool hasWindowedApplication() const override { return true; }
    int runWindowedApplication(int count, char** values, WindowedLaunchRequest request) override {
        ScriptedServices windowed;
        // The qualified name is needed: inside this class the plain name would find this very
        // method. The services object is a local, so it lives until the application has returned.
        const int status = tessarine::runWindowedApplication(count, values, std::move(request), windowed);
        // Done after the application has returned, when the hooks no longer ask for the log, and
        // not left to the destruction of globals after main.
        scriptedManager.reset();
        return status;
    }
};

}  // namespace

int main(int argc, char** argv) {
    ScriptedMountServices services;
    return runTessarineMount(argc, argv, services);
}
