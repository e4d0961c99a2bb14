/*
 * Collects what a diagnostic report needs from the running application and backs the export's
 * services with it. The gathering first awaits the saved storages and the pool jobs, then fills
 * the input from the volume manager without suspending again. Beside the figures it lists names
 * and paths as redaction values. The services object hands that input on, builds the archive from
 * its arguments alone and starts the mail program found at construction.
 */
#include "app/ui/diagnostics/diagnostic_report_live.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <filesystem>

#include "app/diagnostics/live_diagnostic_report_sections.h"
#include "app/records/saved_passwords.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/mount_texts.h"
#include "app/runtime/storage_creation_type.h"
#include "app/settings/automatic_ejection_settings.h"
#include "app/settings/quit_credential_behavior.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/volumes/volume_manager.h"
#include "platform/edition/application_version.h"
#include "platform/files/mount_root.h"
#include "platform/files/user_folders.h"

namespace tessarine {
namespace {

// Lets a file name be listed as a value of its own beside its full path: /data/box.img gives
// box.img. A path ending in a slash gives an empty string.
std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

struct Account {
    std::string home;
    std::string name;
};

Account currentAccount() {
    Account account;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A zero result with `found` null means there is no such user, and the name stays empty. The
    // entry's strings lie in `buffer`, so the name is copied before that goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        account.name = found->pw_name;
    account.home = userHomeDirectory();
    return account;
}

std::string hostName() {
    char name[256] = {};
    // One byte less than the array is offered, so the zeroed last byte ends the name even when it
    // is cut at 255.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

QCoro::Task<DiagnosticReportInput> gatherDiagnosticReportInput(VolumeManager& manager) {
    // Read once before the first suspension, so the automatic ejection values below belong
    // together.
    const AutomaticEjectionSettings ejection = AutomaticEjectionSettings::current();
    std::vector<SavedStorageItem> saved;
    // A library that can't be read leaves the list empty: the report is still made, with a saved
    // storage count of 0.
    try {
        saved = co_await SavedStorageLibrary::shared().items();
    } catch (const std::exception&) {
    }
    // A failing store counts as 0. Both returns are int64_t because a lambda deduces a single
    // return type.
    auto countPasswords = [] {
        try {
            return static_cast<int64_t>(SavedPasswordStore::count());
        } catch (const std::exception&) {
            return int64_t{0};
        }
    };
    const int64_t passwords = co_await runBlockingWork(WorkPriority::userInitiated, countPasswords);
    auto readLoginItem = [] { return loginItemStatus(); };
    const LoginItemRegistrationStatus loginItem = co_await runBlockingWork(WorkPriority::userInitiated, readLoginItem);
    auto readHost = [] { return hostName(); };
    const std::string host = co_await runBlockingWork(WorkPriority::userInitiated, readHost);

    // From here on nothing suspends, so the volume manager's counts and lists agree: two volumes
    // give a count of 2 and two summaries.
    DiagnosticReportInput input;
    DiagnosticReportConfiguration& configuration = input.configuration;
    configuration.application = {std::string(kApplicationVersion), std::string(kApplicationVersion),
                                 kDiagnosticBundleIdentifier};
    configuration.system = {diagnosticSystemVersion(), diagnosticArchitecture()};
    configuration.mountRoute = diagnosticMountRoute(manager.system().host->usesBlockDevice);
    configuration.fileSystemExtensionStatus = diagnosticExtensionStatusText(manager.extensionStatus());
    configuration.loginItemStatus = diagnosticLoginItemStatusText(loginItem);
    configuration.settings.revealAfterMount = revealAfterMountPreference();
    // As the window coordinator asks: archives mount here.
    configuration.settings.defaultStorageType = std::string(rawValue(defaultStorageCreationType(true)));
    configuration.settings.storageQuitBehavior =
        storageQuitCredentialBehavior() == QuitCredentialBehavior::logOut ? "logOut" : "disconnect";
    configuration.settings.automaticEjectOnScreenLock = ejection.ejectWhenScreenLocked;
    configuration.settings.automaticEjectBeforeSleep = ejection.ejectBeforeSleep;
    configuration.settings.automaticEjectOnSessionChange = ejection.ejectWhenSwitchingUsersOrLoggingOut;
    configuration.settings.automaticEjectAfterInactivity = ejection.ejectAfterInactivity;
    configuration.settings.automaticEjectInactivityMinutes = ejection.inactivityMinutes;
    configuration.state.mountedStorageCount = static_cast<int64_t>(manager.volumes().size());
    configuration.state.mountOperationCount = static_cast<int64_t>(manager.mounting().size());
    configuration.state.recentStorageCount = static_cast<int64_t>(manager.recentContainers().size());
    configuration.state.savedStorageCount = static_cast<int64_t>(saved.size());
    configuration.state.savedPasswordCount = passwords;
    for (const MountedVolume& volume : manager.volumes())
        configuration.state.mountedStorages.push_back(diagnosticMountedStorageSummary(volume));

    const Account account = currentAccount();
    std::vector<std::string>& values = input.redactionValues;
    values = {account.home, account.name, host};
    for (const MountedVolume& volume : manager.volumes()) {
        values.insert(values.end(), {volume.name, volume.containerPath, volume.mountPoint});
        if (volume.backingImagePath) values.push_back(*volume.backingImagePath);
    }
    for (const StorageURL& url : manager.recentContainers())
        values.insert(values.end(), {url.path(), lastComponent(url.path())});
    for (const std::string& path : manager.mounting()) values.insert(values.end(), {path, lastComponent(path)});
    for (const SavedStorageItem& item : saved) {
        // An item without a URL is listed under its last known path.
        const std::string path = item.url ? item.url->path() : item.lastKnownPath;
        values.insert(values.end(), {path, lastComponent(path)});
    }
    // Earlier mounts in the log name their mount points below it.
    values.push_back(mountRoot(manager.defaults().stringValue("MountRoot")));

    input.applicationLog = manager.log().toStdString();
    // In the state folder the file-system host writes it to (fsLogFilePath).
    const std::string state = userStateDirectory();
    // An unknown state folder gives an empty path, not /TessarineFS.log at the root.
    input.fileSystemExtensionLogPath = state.empty() ? std::string() : state + "/TessarineFS.log";
    input.applicationBundlePath = QCoreApplication::applicationFilePath().toStdString();
    // `configuration` refers into `input`, so this late write still reaches the result; the time
    // is that of the end of the gathering.
    configuration.generatedAt = diagnosticTimestamp(static_cast<int64_t>(std::time(nullptr)));
    co_return input;
}

// The mail program is looked up once, here; a missing one leaves the path empty, which
// hasSupportMail tests.
LiveDiagnosticReportServices::LiveDiagnosticReportServices(VolumeManager& manager, AlertPresenter& alerts,
                                                           std::shared_ptr<Workspace> workspace,
                                                           std::shared_ptr<FilePanelPresenter> panels)
    : manager_(manager),
      alerts_(alerts),
      workspace_(std::move(workspace)),
      panels_(std::move(panels)),
      address_(QStringLiteral(TESSARINE_SUPPORT_EMAIL)),
      mailProgram_(QStandardPaths::findExecutable(QStringLiteral("xdg-email"))) {}

// Call it only when hasSupportMail holds. The arguments go as a list without a shell, so an
// archive path with spaces stays one argument, and nothing waits for the program to end.
void LiveDiagnosticReportServices::sendToSupport(const std::string& archive) {
    QProcess::startDetached(mailProgram_,
                            {QStringLiteral("--subject"),
                             QCoreApplication::translate("DiagnosticReport", "Tessarine Mount Diagnostic Report"),
                             QStringLiteral("--attach"), QString::fromStdString(archive), address_});
}

QCoro::Task<DiagnosticReportInput> LiveDiagnosticReportServices::gather() {
    return gatherDiagnosticReportInput(manager_);
}

// Runs on the pool, so it uses only its arguments and sections of its own, not the manager.
void LiveDiagnosticReportServices::zip(const DiagnosticReportInput& input, const std::string& destination) {
    zipDiagnosticReport(input, destination, LiveDiagnosticReportSections());
}

std::time_t LiveDiagnosticReportServices::now() { return std::time(nullptr); }

}  // namespace tessarine
