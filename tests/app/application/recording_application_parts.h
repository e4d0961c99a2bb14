/*
 * Builds an ApplicationController whose parts a test can script and watch. A test fills the public
 * fields, calls make(), drives the controller, lets settle() run the queued work and then reads
 * the journal and the recorded lists. The fakes and the hooks append to the fixture's journal
 * through references, so the journal must outlive them and the fixture must stay where it was
 * built. Plain getters and some hooks leave no journal entry and just read or write a field.
 * Answers are taken from the fields while a call runs, so a test may change them between two
 * calls.
 */
#pragma once

// Recording fakes of everything the application controller drives, writing
// into one journal so that tests read the order of calls across them.

#include <QCoro/QCoroTask>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/application/application_controller.h"
#include "app/runtime/clock.h"
#include "app/runtime/next_turn.h"
#include "app/ui/shell/command_targets.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_alert_presenter.h"

namespace tessarine::testing {

using Journal = std::vector<std::string>;

// Nothing here mounts or ejects. The eject methods answer from the fields and leave mounted as it
// was, so a test that wants a volume gone has to call publishVolumes() itself.
class RecordingApplicationVolumes final : public ApplicationVolumes {
public:
    explicit RecordingApplicationVolumes(Journal& journal) : journal_(journal) {}

    std::vector<MountedVolume> mounted;
    // Empty means that no write has failed. Setting it emits no signal; the controller sees it
    // when it next asks.
    std::optional<ImportantNotificationMessage> writeFailure;
    bool terminating = false;
    // The result of waitUntilIdleBeforeQuit(), which does not wait: false stands for a wait that
    // ended with work still going on.
    bool idle = true;
    // What the quiet eject leaves mounted, by name.
    std::vector<std::string> quietlyBusy;
    // Returned by ejectForQuit() whatever volumes are passed, so a test sets the whole outcome
    // here, including any failures it wants reported.
    EjectOutcome quitEjectOutcome;
    std::optional<std::string> snapshotError;
    // Kept apart from the journal, so the wording of log messages does not disturb checks on the
    // order of calls.
    std::vector<std::string> log;

    std::vector<MountedVolume> volumes() const override { return mounted; }
    std::optional<ImportantNotificationMessage> latestWriteFailure() const override { return writeFailure; }
    void start(bool runStartupTasks) override {
        journal_.push_back(runStartupTasks ? "volumes.start(true)" : "volumes.start(false)");
    }
    bool isTerminating() const override { return terminating; }
    // Stores the value as well as recording it, so isTerminating() agrees with the last call and a
    // test can also preset the field without a journal entry.
    void setTerminating(bool value) override {
        terminating = value;
        journal_.push_back(value ? "volumes.setTerminating(true)" : "volumes.setTerminating(false)");
    }
    void appendLog(const std::string& message) override { log.push_back(message); }
    QCoro::Task<bool> waitUntilIdleBeforeQuit() override {
        journal_.push_back("volumes.waitUntilIdleBeforeQuit");
        co_return idle;
    }
    // Gives one record per volume in the same order, with just localPath filled, from the volume's
    // containerPath. Two volumes journal as "volumes.collectRestoreOnLaunchRecords 2"; an empty
    // list gives 0 and no records.
    QCoro::Task<std::vector<MountedStorageRestoreRecord>> collectRestoreOnLaunchRecords(
        std::vector<MountedVolume> volumes) override {
        journal_.push_back("volumes.collectRestoreOnLaunchRecords " + std::to_string(volumes.size()));
        std::vector<MountedStorageRestoreRecord> records(volumes.size());
        for (size_t index = 0; index < volumes.size(); ++index) records[index].localPath = volumes[index].containerPath;
        co_return records;
    }
    QCoro::Task<std::vector<VolumeEjectFailure>> ejectAllQuietly(std::vector<MountedVolume> volumes) override {
        journal_.push_back("volumes.ejectAllQuietly " + std::to_string(volumes.size()));
        // The journal entry above is written during the call itself, because a QCoro task runs at
        // once up to its first suspension. The failures are worked out after this turn, so other
        // queued work can run between the two.
        co_await nextTurn();  // as a real eject, it takes its time
        std::vector<VolumeEjectFailure> failures;
        for (const MountedVolume& volume : volumes)
            if (std::find(quietlyBusy.begin(), quietlyBusy.end(), volume.name) != quietlyBusy.end())
                failures.push_back({volume, "busy"});
        co_return failures;
    }
    QCoro::Task<EjectOutcome> ejectForQuit(std::vector<MountedVolume> volumes) override {
        journal_.push_back("volumes.ejectForQuit " + std::to_string(volumes.size()));
        co_return quitEjectOutcome;
    }
    QCoro::Task<> clearRestoreOnLaunchSnapshot() override {
        journal_.push_back("volumes.clearRestoreOnLaunchSnapshot");
        co_return;
    }
    // The attempt is journalled before the error is thrown, so a failed save still shows in the
    // order of calls. The exception is held in the task and reaches the caller when it awaits it.
    QCoro::Task<> saveRestoreOnLaunchSnapshot(std::vector<MountedStorageRestoreRecord> records) override {
        journal_.push_back("volumes.saveRestoreOnLaunchSnapshot " + std::to_string(records.size()));
        if (snapshotError) throw std::runtime_error(*snapshotError);
        co_return;
    }
    QCoro::Task<> removeExpiredCloudBootstrapCache() override {
        journal_.push_back("volumes.removeExpiredCloudBootstrapCache");
        co_return;
    }

    // The list is replaced before the signal goes out, so a slot that calls volumes() already sees
    // the new state.
    void publishVolumes(std::vector<MountedVolume> volumes) {
        mounted = std::move(volumes);
        Q_EMIT volumesChanged();
    }

private:
    Journal& journal_;
};

// No real window is opened. The fields are independent of the calls: dismissStorageSetup(), for
// one, neither clears setupWindowOpen nor releases a waiting requireStorageSetup().
class RecordingApplicationWindows final : public ApplicationWindows {
public:
    explicit RecordingApplicationWindows(Journal& journal) : journal_(journal) {}

    // Read once, when requireStorageSetup() is called. Setting it to true later does not release a
    // wait that has already begun; satisfySetup() does that.
    bool setupSatisfiedAtOnce = true;
    bool setupWindowOpen = false;
    // The answer of addToSavedStorages: paths already saved.
    std::vector<std::string> saved;
    std::vector<QString> alerts;
    std::vector<std::vector<StorageURL>> mountPrompts;

    QCoro::Task<> requireStorageSetup() override {
        journal_.push_back("windows.requireStorageSetup");
        if (!setupSatisfiedAtOnce) co_await SetupWait{this};
    }
    bool hasSetupWindow() const override { return setupWindowOpen; }
    void refreshStorageSetup() override { journal_.push_back("windows.refreshStorageSetup"); }
    void dismissStorageSetup(bool satisfied) override {
        journal_.push_back(satisfied ? "windows.dismissStorageSetup(true)" : "windows.dismissStorageSetup(false)");
    }
    void performSidebarAction(VolumeSidebarActionRequest request) override {
        journal_.push_back("windows.performSidebarAction " + request.mountPoint);
    }
    // The line is put together before the list is moved into mountPrompts, since urls must not be
    // read after the move. Two files journal as "windows.presentMountPrompt /s/a.tvc /s/b.tvc"; an
    // empty list leaves the bare name.
    void presentMountPrompt(std::vector<StorageURL> urls) override {
        std::string line = "windows.presentMountPrompt";
        for (const StorageURL& url : urls) line += " " + url.path();
        journal_.push_back(line);
        mountPrompts.push_back(std::move(urls));
    }
    void openStorageForMount(StorageURL url) override {
        journal_.push_back("windows.openStorageForMount " + url.path());
    }
    void showPasswordChange(StorageURL url, bool adding) override {
        journal_.push_back(std::string("windows.showPasswordChange ") + (adding ? "add " : "change ") + url.path());
    }
    void showStorageLibrary() override { journal_.push_back("windows.showStorageLibrary"); }
    void chooseStorageToMount() override { journal_.push_back("windows.chooseStorageToMount"); }
    // Compares by path and remembers what it adds: the first call for "/s/a.tvc" answers true, a
    // second one false. Both calls are journalled.
    QCoro::Task<bool> addToSavedStorages(StorageURL url) override {
        journal_.push_back("windows.addToSavedStorages " + url.path());
        if (std::find(saved.begin(), saved.end(), url.path()) != saved.end()) co_return false;
        saved.push_back(url.path());
        co_return true;
    }
    void alert(const QString& message) override {
        journal_.push_back("windows.alert " + message.toStdString());
        alerts.push_back(message);
    }

    // Lets the start-up's wait for the checklist go on.
    void satisfySetup() {
        // The handle is cleared before the coroutine resumes, because the resumed code may wait
        // again and store a new handle, which a later clear would wipe out. With nobody waiting,
        // the call does nothing.
        if (auto waiter = std::exchange(setupWaiter_, nullptr)) waiter.resume();
    }
    // A coroutine still waiting for the setup would otherwise stay suspended for good with its
    // frame allocated. The body runs before the members are destroyed, so setupWaiter_ and the
    // journal reference can still be used by the resumed code.
    ~RecordingApplicationWindows() override { satisfySetup(); }

private:
    // Suspends the awaiting coroutine and leaves its handle with the windows object. There is room
    // for one handle, so at most one requireStorageSetup() may be waiting at a time.
    struct SetupWait {
        RecordingApplicationWindows* windows;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) const noexcept { windows->setupWaiter_ = waiter; }
        void await_resume() const noexcept {}
    };

    // Null while nobody waits. The handle does not own the coroutine frame; it is used solely to
    // resume it.
    std::coroutine_handle<> setupWaiter_;
    Journal& journal_;
};

class RecordingMenuBar final : public MenuBarController {
public:
    explicit RecordingMenuBar(Journal& journal) : journal_(journal) {}
    // Counts the calls of show(); close() does not lower it, so it tells how often the window was
    // asked for, not whether it is open.
    int shown = 0;
    void start() override { journal_.push_back("menuBar.start"); }
    void show() override {
        ++shown;
        journal_.push_back("menuBar.show");
    }
    void close() override { journal_.push_back("menuBar.close"); }
    std::string stateDescription() const override { return "active=false shown=false"; }

private:
    Journal& journal_;
};

// One controller over recording fakes; the hooks record into the journal.
struct ApplicationFixture {
    // Declared first because members are built in this order and destroyed in reverse: the fakes
    // below bind references to it, and the windows fake may still resume code that records while
    // it is being destroyed.
    Journal journal;
    RecordingApplicationVolumes volumes{journal};
    RecordingApplicationWindows windows{journal};
    RecordingMenuBar menuBar{journal};
    ScriptedAlertPresenter alerts;
    SystemEvents systemEvents;
    ManualClock clock;
    bool instanceLockFree = true;
    bool runningInstanceAnswers = false;
    // The hooks both read and write this flag, so a test can preset a power-off or check
    // afterwards that the controller noted one. Neither way leaves a journal entry.
    bool powerOff = false;
    bool storageLogOut = false;
    bool cloudLogOut = false;
    bool fileOperationRuns = false;
    std::vector<std::string> cloudSyncFolders;
    // Empty until the controller answers a termination request, which tells "no answer yet" apart
    // from a refusal. A later answer overwrites it, while the journal keeps them all.
    std::optional<bool> reply;
    // The count and the unfinished flag of each saved logout notification, in the order of the
    // calls.
    std::vector<std::pair<int64_t, bool>> pendingRecords;
    std::vector<QString> refusedServices;
    // URLs the cloud routes take.
    std::string cloudContextPrefix = "tessarinemount://cloud-context-action";
    std::string googleRedirectPrefix = "com.googleusercontent.apps.test:/oauth2redirect";
    // Empty means that no authorization is waiting for its redirect.
    std::optional<std::string> pendingAuthorizationScheme;

    // The answer of missingEntitlements.
    std::vector<std::string> missingEntitlements;
    // What savePendingLogoutNotification throws instead of recording.
    std::optional<std::string> pendingRecordError;

    // The hooks, reading the fields above and recording into the journal.
    class Hooks final : public ApplicationHooks {
    public:
        explicit Hooks(ApplicationFixture& fixture) : f_(fixture) {}

        std::vector<std::string> missingEntitlements() override { return f_.missingEntitlements; }
        bool acquireInstanceLock() override {
            f_.journal.push_back("acquireInstanceLock");
            return f_.instanceLockFree;
        }
        bool forwardToRunningInstance() override {
            f_.journal.push_back("forwardToRunningInstance");
            return f_.runningInstanceAnswers;
        }
        void registerServicesProvider() override { f_.journal.push_back("registerServicesProvider"); }
        QCoro::Task<> ensureFileSystemRegistration() override {
            f_.journal.push_back("ensureFileSystemRegistration");
            co_return;
        }
        void scheduleProtectionRefresh() override { f_.journal.push_back("scheduleProtectionRefresh"); }
        void startProtectionMonitoring() override { f_.journal.push_back("startProtectionMonitoring"); }
        QCoro::Task<> publishSidebarState(std::vector<MountedVolume> volumes) override {
            f_.journal.push_back("publishSidebarState " + std::to_string(volumes.size()));
            co_return;
        }
        void startAutomaticEjection() override { f_.journal.push_back("startAutomaticEjection"); }
        void stopAutomaticEjection() override { f_.journal.push_back("stopAutomaticEjection"); }
        QCoro::Task<> deliverPendingNotification() override {
            f_.journal.push_back("deliverPendingNotification");
            co_return;
        }
        QCoro::Task<> awaitAutomaticEjection() override {
            f_.journal.push_back("awaitAutomaticEjection");
            co_return;
        }
        bool systemPowerOffInProgress() override { return f_.powerOff; }
        void setSystemPowerOffInProgress(bool inProgress) override { f_.powerOff = inProgress; }
        // The error is thrown before anything is stored, so pendingRecords stays unchanged by a
        // failed save.
        QCoro::Task<> savePendingLogoutNotification(int64_t count, bool unfinished) override {
            if (f_.pendingRecordError) throw std::runtime_error(*f_.pendingRecordError);
            f_.pendingRecords.emplace_back(count, unfinished);
            co_return;
        }
        bool storageQuitLogsOut() override { return f_.storageLogOut; }
        bool cloudQuitLogsOut() override { return f_.cloudLogOut; }
        QCoro::Task<> googleSignOut() override {
            f_.journal.push_back("googleSignOut");
            co_return;
        }
        QCoro::Task<> removeAllCloudCredentials() override {
            f_.journal.push_back("removeAllCloudCredentials");
            co_return;
        }
        // Leaves no journal entry, so a test cannot tell from the journal that this step of a
        // cloud logout ran.
        QCoro::Task<> tearDownCloudDomain() override { co_return; }
        QCoro::Task<int64_t> removeCloudBootstrapTemporaries() override {
            f_.journal.push_back("removeCloudBootstrapTemporaries");
            co_return 0;
        }
        void replyToTermination(bool terminate) override {
            f_.journal.push_back(terminate ? "reply(true)" : "reply(false)");
            f_.reply = terminate;
        }
        // A URL with another prefix is declined with false and not journalled, so an entry means
        // that this route took the URL, not merely that it was asked.
        bool handleCloudContextAction(const std::string& url) override {
            if (!url.starts_with(f_.cloudContextPrefix)) return false;
            f_.journal.push_back("handleCloudContextAction " + url);
            return true;
        }
        bool handleGoogleSignIn(const std::string& url) override {
            if (!url.starts_with(f_.googleRedirectPrefix)) return false;
            f_.journal.push_back("handleGoogleSignIn " + url);
            return true;
        }
        std::optional<std::string> pendingAuthorizationScheme() override { return f_.pendingAuthorizationScheme; }
        void completeAuthorization(const std::string& url) override {
            f_.journal.push_back("completeAuthorization " + url);
        }
        // While fileOperationRuns is set, the request is refused with false and leaves no entry.
        // Otherwise the action is journalled as its enum number, so reordering the enum's values
        // changes the expected text.
        bool beginStorageFileOperation(StorageFileOperationAction action, StorageURL url) override {
            if (f_.fileOperationRuns) return false;
            f_.journal.push_back("beginStorageFileOperation " + std::to_string(static_cast<int>(action)) + " " +
                                 url.path());
            return true;
        }
        // The slash added to the folder keeps the match on whole path components: "/cloud" covers
        // "/cloud/a.tvc", but not "/cloudy/a.tvc" and not "/cloud" itself.
        bool isInCloudSyncFolder(const std::string& path) override {
            for (const std::string& folder : f_.cloudSyncFolders)
                if (path.starts_with(folder + "/")) return true;
            return false;
        }
        void reportRefusedService(const QString& text) override { f_.refusedServices.push_back(text); }

    private:
        ApplicationFixture& f_;
    };
    // Declared last and given the whole fixture. It keeps just a reference and reads the fields
    // when a hook is called, so settings made after construction count too.
    Hooks hooks{*this};

    // The controller works on the fixture's own parts, so it must be destroyed before the fixture.
    // Set the fields that matter at start-up before using it; the default request stands for a
    // launch without arguments.
    std::unique_ptr<ApplicationController> make(WindowedLaunchRequest launch = {}) {
        return std::make_unique<ApplicationController>(
            ApplicationController::Parts{volumes, windows, menuBar, alerts, systemEvents, clock, hooks},
            std::move(launch));
    }

    // Lets the unawaited tasks and queued calls run.
    static void settle() {
        // One round may queue work for the next, such as a task resuming after nextTurn(), hence
        // the repetition. The rounds do not wait for events still to come, and time on the
        // ManualClock is not advanced here.
        for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
    }

    // Compares whole entries, arguments included: "volumes.ejectForQuit" does not match the entry
    // "volumes.ejectForQuit 2".
    bool journalHas(const std::string& entry) const {
        return std::find(journal.begin(), journal.end(), entry) != journal.end();
    }
};

}  // namespace tessarine::testing
