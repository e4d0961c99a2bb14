/*
 * Builds an AppWindowCoordinator whose effects on the outside are lambdas that read and write the
 * fields of one fixture. script() fills the scripts, hooks() turns them into the coordinator's
 * hooks, and the constructor needs them in that order. Windows are handed to the coordinator as
 * OwnedWindows, while the record keeps plain pointers to them; a disposed window moves into the
 * record instead of being deleted, so those pointers stay valid. Since the lambdas capture the
 * fixture, the coordinator has to go before the fields do.
 */
#pragma once

// A coordinator over a FakeSystem volume manager whose hooks, services and
// windows record what they are asked: windows are recording fakes that close as a platform window
// does (asking the delegate), alerts keep their texts, and the setup
// checklist answers the snapshot the test sets.

#include <QCoro/QCoroTask>
#include <QLineEdit>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/next_turn.h"
#include "app/ui/windows/error_alert.h"
#include "app/ui/windows/window_coordinator.h"
#include "base/errors/cancellation_error.h"
#include "tests/app/ui/mount/mount_prompt_fixture.h"
#include "tests/app/ui/mount/scripted_properties_hooks.h"
#include "tests/app/ui/windows/scripted_coordinator_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_storage_setup_hooks.h"

namespace tessarine::testing {

// Window and record refer to each other, so close() and dispose() are defined further down, where
// both types are complete.
struct WindowRecord;

// Stands in for a platform window. Its counters and flags tell a refused close from a finished
// one, and a finished close from disposal, which are separate steps.
class RecordingWindow final : public ManagedWindow {
public:
    RecordingWindow(WindowRequest request, ManagedWindowDelegate& delegate, WindowRecord& record)
        : request(std::move(request)), delegate_(delegate), record_(record) {}

    // The user's close: the delegate may refuse.
    void close() override;
    void raise() override { ++raises; }
    void dispose() override;

    WindowRequest request;
    bool closed = false;
    bool disposed = false;
    int raises = 0;
    int refusals = 0;

private:
    ManagedWindowDelegate& delegate_;
    WindowRecord& record_;
};

// What a test reads afterwards. `made` does not own its windows and keeps closed and disposed
// ones, in the order they were made.
struct WindowRecord {
    std::vector<RecordingWindow*> made;
    // One entry for each present call, so a window brought forward twice is listed twice.
    std::vector<ManagedWindow*> presented;
    // Disposed windows stay here until the test ends.
    std::vector<std::unique_ptr<RecordingWindow>> disposed;
    std::vector<std::string> alerts;
    std::vector<std::string> revealed;
    std::vector<std::string> events;
    int popoverDismissals = 0;

    // The newest window made, even if it has been closed since; null before the first.
    RecordingWindow* last() const { return made.empty() ? nullptr : made.back(); }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const RecordingWindow* window : made) out.push_back(window->request.title.toStdString());
        return out;
    }
};

// A refusal leaves the window open and can be repeated: two refused calls give refusals == 2 and
// closed == false, and a third call asks the delegate again. Once closed, further calls do
// nothing.
inline void RecordingWindow::close() {
    if (closed) return;
    if (!delegate_.windowShouldClose(*this)) {
        ++refusals;
        return;
    }
    // Set before the delegate is told, so a close() made from within windowWillClose returns at
    // the top.
    closed = true;
    delegate_.windowWillClose(*this);
}

// Gives the object to the record, which deletes it at the end of the test. The window must
// therefore come from new and be disposed only once, or two owners would delete it.
inline void RecordingWindow::dispose() {
    disposed = true;
    record_.disposed.emplace_back(this);
}

inline StorageSetupSnapshot completeSetup() {
    StorageSetupSnapshot snapshot;
    snapshot.fileSystem = snapshot.guardExtension = snapshot.fullDiskAccess = StorageSetupStep::ready;
    snapshot.protectionReady = true;
    return snapshot;
}

// What stands for a storage sheet in these tests: one field, which takes the
// keyboard when its window does.
inline QWidget* placeholderSheet() {
    auto* sheet = new QWidget;
    auto* layout = new QVBoxLayout(sheet);
    auto* field = new QLineEdit(sheet);
    field->setObjectName(QStringLiteral("placeholderField"));
    layout->addWidget(field);
    // Passes focus given to the sheet on to its field, as the sheet itself takes no input.
    sheet->setFocusProxy(field);
    return sheet;
}

// Tests set the fields to choose the answers and read them to see what was asked. The scripts look
// at the fields when they are called, so a value changed between two steps takes effect without a
// new coordinator.
struct CoordinatorFixture {
    explicit CoordinatorFixture(std::string path = "/srv/storages/Team Files.tvc") : prompt(std::move(path)) {
        script();
        coordinator = std::make_unique<AppWindowCoordinator>(*prompt.manager, hooks());
    }
    ~CoordinatorFixture() {
        // A stopped setup loop ends on its next turn.
        settle();
        // Reset by hand, so that the deletions it posts are delivered below while the fields the
        // lambdas use still exist.
        coordinator.reset();
        // Deferred deletions of models and windows.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Makes a fresh set on each call from the current scripts, so a test that changed a script can
    // build another coordinator with it.
    AppWindowCoordinator::Hooks hooks() {
        AppWindowCoordinator::Hooks h;
        testing::StorageSetupScripts checklist;
        checklist.load = [this]() -> QCoro::Task<StorageSetupSnapshot> {
            ++setupLoads;
            co_return setup;
        };
        checklist.prepare = [] {};
        checklist.openSettings = [](int) {};
        // Never ends normally: it yields one turn at a time until a stop is requested, then
        // throws. The checklist is thus not loaded again through a pause that ran out.
        checklist.pause = [](std::stop_token stop) -> QCoro::Task<void> {
            while (!stop.stop_requested()) co_await nextTurn();
            throw CancellationError();
        };
        h.storageSetup = testing::scriptedStorageSetup(std::move(checklist));
        h.services = scripts.services();
        h.windows = scripts.windows();
        h.promptServices = prompt.services();
        return h;
    }

    // The services and windows record what they are asked into the fields below.
    void script() {
        CoordinatorScripts& h = scripts;
        h.supportsTVA = [this] { return tvaSupported; };
        // The path is noted before the failure, so a test with `identifier` reset still sees which
        // file was asked about. The exception reaches whoever awaits the task.
        h.identifier = [this](std::string path) -> QCoro::Task<Uuid> {
            identifierPaths.push_back(path);
            if (!identifier) throw std::runtime_error("no fingerprint");
            co_return *identifier;
        };
        h.savedPassword = [this](Uuid) -> QCoro::Task<std::optional<std::string>> { co_return saved; };
        // Also clears `saved`, so a later lookup finds no password, as after a real removal.
        h.forgetPassword = [this](Uuid id) -> QCoro::Task<> {
            forgotten.push_back(id);
            saved.reset();
            co_return;
        };
        h.notifyImportantEvent = [this](const ImportantNotificationEvent& event) {
            record.events.push_back(event.title);
        };
        h.reveal = [this](const std::string& path) { record.revealed.push_back(path); };
        h.dismissPopover = [this] { ++record.popoverDismissals; };
        // Counts twice on purpose: in `presented` and, through raise(), in the window's own
        // `raises`.
        h.present = [this](ManagedWindow& window) {
            record.presented.push_back(&window);
            window.raise();
        };
        // Keeps the message of the alert the error would show, not the error's what(); the
        // informative text is dropped.
        h.alert = [this](const std::exception& error) {
            record.alerts.push_back(errorAlertContent(error).message.toStdString());
        };
        // The record gets the plain pointer and the caller the ownership; the content factory is
        // left unused, so no views are built.
        h.makeWindow = [this](const WindowRequest& request, ManagedWindowDelegate& delegate,
                              const WindowCoordinatorFactory::Content&) {
            auto* window = new RecordingWindow(request, delegate, record);
            record.made.push_back(window);
            return OwnedWindow(window);
        };
        h.cloudStorageIdentity = [this](std::string) -> QCoro::Task<std::optional<CloudObjectLocator>> {
            co_return cloudIdentity;
        };
        // Goes in a fixed order: note the request, wait while held, run the callback, then fail or
        // answer. A held request is already in `itemRequests`, and the callback may still set
        // `itemFailure` for the same call.
        h.passwordChangeItem = [this](StorageURL url, bool archives) -> QCoro::Task<SavedStorageItem> {
            itemRequests.push_back({url.path(), archives});
            while (holdItems) co_await nextTurn();
            if (whileItemIsMade) whileItemIsMade();
            if (itemFailure) std::rethrow_exception(itemFailure);
            SavedStorageItem item;
            // A new id for each call, so two items made for the same file share the path but not
            // the id.
            item.id = randomUuid();
            item.url = url;
            item.lastKnownPath = url.path();
            co_return item;
        };
        h.confirmHeaderRestore = [this] {
            ++restoreConfirmations;
            return restoreConfirmed;
        };
        // Questions are answered from the presenter's scripted responses, which the test sets
        // beforehand.
        h.ask = [this](const AlertContent& alert) { return questions->runModal(alert); };
        h.revealFile = [this](const std::string& path) { revealedFiles.push_back(path); };
        h.sidebarSnapshot = [this]() -> QCoro::Task<std::optional<VolumeSidebarSnapshot>> { co_return sidebar; };
        h.sidebarMountRoot = [] { return std::string("/media/u"); };
        h.passwordContent = [](ChangeStoragePasswordModel&) { return placeholderSheet(); };
        h.hiddenContent = [](StorageHiddenCreationModel&) { return placeholderSheet(); };
        h.backupContent = [](StorageHeaderBackupModel&) { return placeholderSheet(); };
        h.restoreContent = [](StorageHeaderRestoreModel&) { return placeholderSheet(); };
        // The model gets hooks that do nothing and always report the volume as mounted, so
        // ejecting it through them leaves the manager unchanged.
        h.makePropertiesModel = [this](const MountedVolume& volume) {
            auto props = std::make_unique<testing::ScriptedPropertiesHooks>();
            props->onLoad = [](MountedVolume) -> QCoro::Task<MountedStoragePropertiesSnapshot> {
                co_return MountedStoragePropertiesSnapshot::empty();
            };
            props->onIsMounted = [](const MountedVolume&) { return true; };
            props->onRevealSource = [](MountedVolume) -> QCoro::Task<> { co_return; };
            props->onRevealVolume = [](const MountedVolume&) {};
            props->onForgetPassword = [](MountedVolume) -> QCoro::Task<> { co_return; };
            props->onEject = [](MountedVolume) -> QCoro::Task<> { co_return; };
            return std::make_unique<MountedStoragePropertiesModel>(volume, std::move(props), prompt.fake.clock);
        };
    }

    // Runs the open of the fixture's file until it ends.
    void open(const std::string& path) { QCoro::waitFor(coordinator->openLocalStorage(StorageURL::fileURL(path))); }
    void open() { open(prompt.path); }
    // Lets the tasks the flows started run.
    static void settle() {
        // A fixed number of turns, so it returns even while a loop such as the setup pause keeps
        // queuing new ones; a flow that needs more than 20 is not finished afterwards.
        for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents();
    }

    // Declared first and so destroyed last: it owns the volume manager the coordinator refers to.
    PromptFixture prompt;
    WindowRecord record;
    StorageSetupSnapshot setup = completeSetup();
    int setupLoads = 0;
    bool tvaSupported = true;
    // Present by default; resetting it makes the identifier lookup throw.
    std::optional<Uuid> identifier = randomUuid();
    // Empty means that no password is saved, which is the default.
    std::optional<std::string> saved;
    std::vector<Uuid> forgotten;
    std::vector<std::string> identifierPaths;
    std::optional<CloudObjectLocator> cloudIdentity;
    // The item hook: what it was asked, a wait while `holdItems`, what runs
    // before it answers and the failure it then throws.
    struct ItemRequest {
        std::string path;
        bool archivesSupported;
    };
    std::vector<ItemRequest> itemRequests;
    // Read once a turn by the waiting hook; it has to be set back to false for the flow to go on.
    bool holdItems = false;
    // Skipped when empty. It runs at the last moment before the answer, for instance to close a
    // window while its item is still being made.
    std::function<void()> whileItemIsMade;
    std::exception_ptr itemFailure;
    int restoreConfirmations = 0;
    bool restoreConfirmed = true;
    std::shared_ptr<ScriptedAlertPresenter> questions = std::make_shared<ScriptedAlertPresenter>();
    std::vector<std::string> revealedFiles;
    std::optional<VolumeSidebarSnapshot> sidebar;
    // What the coordinator's services and windows do; a test may change a script.
    CoordinatorScripts scripts;
    // Made in the constructor's body, after script(), and not in an initializer, because its hooks
    // need the filled scripts.
    std::unique_ptr<AppWindowCoordinator> coordinator;
};

}  // namespace tessarine::testing
