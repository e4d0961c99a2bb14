/*
 * Drives a window coordinator through its choose and show calls and checks what comes out in the
 * fixture's records: alerts, panel requests, item requests, and windows made or presented. The
 * choose calls start from a file panel and return nothing to wait on, so the tests let the event
 * loop settle; the show calls take a path directly and return a task to wait for. Along that path
 * the number of item requests tells how far a preparation got before it ended. Some tests swap in
 * a coordinator with altered hooks while keeping the fixture's manager and records.
 */
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QTest>

#include <fstream>

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/library/saved_storage_library_error.h"
#include "app/volumes/container_password_change_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/ui/windows/one_file_cloud_drive.h"
#include "tests/app/ui/windows/recording_coordinator.h"
#include "tests/support/temporary_folder.h"

// The storage operation windows in the shipped edition: every operation that
// changes a container is refused before its panel, while the key-block
// backup, which only reads it, goes through panel, preparation and builder.

namespace tessarine::testing {
namespace {

// Expected texts are built from error objects through errorAlertContent, so a rewording there
// needs no edit here. Only the message is compared, not the rest of the alert content.
std::string opsAlert(const std::exception& error) { return errorAlertContent(error).message.toStdString(); }

std::string opsReadOnly() { return opsAlert(StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition)); }
std::string opsMounted() { return opsAlert(ContainerPasswordChangeError(ContainerPasswordChangeError::Kind::mounted)); }
std::string opsNotContainer() {
    return opsAlert(SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType));
}

// The panel flag of a row sets two expectations at once: true means one panel request and no
// alert, false means no panel request and exactly the read-only alert.
TEST(WindowCoordinatorStorageOperations, TheReaderEditionRefusesEveryChangeBeforeAPanelAndOffersTheBackup) {
    struct Row {
        const char* label;
        std::function<void(AppWindowCoordinator&)> choose;
        bool panel;
    };
    const std::vector<Row> rows = {
        {"change password", [](AppWindowCoordinator& c) { c.choosePasswordChangeTarget(false); }, false},
        {"add password", [](AppWindowCoordinator& c) { c.choosePasswordChangeTarget(true); }, false},
        {"hidden volume", [](AppWindowCoordinator& c) { c.chooseHiddenVolumeHost(); }, false},
        {"restore key block", [](AppWindowCoordinator& c) { c.chooseKeyBlockRestoreContainer(); }, false},
        {"back up key block", [](AppWindowCoordinator& c) { c.chooseKeyBlockBackupContainer(); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh fixture for each row keeps the counts of one operation out of the next.
        CoordinatorFixture f;
        row.choose(*f.coordinator);
        // The choose calls hand back no task, so their work has to be given event loop time before
        // the records are read.
        CoordinatorFixture::settle();
        EXPECT_EQ(f.record.alerts, row.panel ? std::vector<std::string>{} : std::vector<std::string>{opsReadOnly()});
        // A failed ASSERT leaves the whole test, so later rows and the password check after the
        // loop would not run either.
        ASSERT_EQ(f.prompt.panels->requests.size(), row.panel ? 1u : 0u);
        EXPECT_TRUE(f.itemRequests.empty());
        EXPECT_TRUE(f.record.made.empty()) << "the panel was cancelled";
        EXPECT_EQ(f.coordinator->preparingCount(), 0u);
    }

    // The password preparation of a file handed over by the file manager
    // asks the edition first, too.
    CoordinatorFixture f;
    QCoro::waitFor(
        f.coordinator->showPasswordChange(StorageURL::fileURL(f.prompt.path), StoragePasswordOperation::change));
    EXPECT_EQ(f.record.alerts, std::vector<std::string>{opsReadOnly()});
    EXPECT_TRUE(f.itemRequests.empty());
}

// With the live item hook over a drive that lists the file: a password
// change meets the edition before the drive is asked; the backup, which this
// edition offers, is refused as not local.
TEST(WindowCoordinatorStorageOperations, AFileOfACloudDriveMeetsTheEditionFirstAndTheBackupRefusesIt) {
    CoordinatorFixture f;
    OneFileCloudDrive drive;
    // The new coordinator is built before the assignment destroys the old one, and both use the
    // same manager. The records stay with the fixture, so the checks below read them as before.
    f.coordinator = std::make_unique<AppWindowCoordinator>(*f.prompt.manager, drive.hooksOver(f));
    const StorageURL url = StorageURL::fileURL(drive.storageFile);
    QCoro::waitFor(f.coordinator->showPasswordChange(url, StoragePasswordOperation::change));
    EXPECT_EQ(f.record.alerts, std::vector<std::string>{opsReadOnly()});
    // An empty list here shows that the password refusal did not depend on what the drive would
    // have answered.
    EXPECT_TRUE(drive.asked.empty());

    QCoro::waitFor(f.coordinator->showKeyBlockBackup(url));
    // Alerts add up over both calls: the first entry is still the password refusal, and only the
    // second comes from the backup.
    EXPECT_EQ(f.record.alerts,
              (std::vector<std::string>{
                  opsReadOnly(), "Select a local storage file or a file on an SMB share to change its password."}));
    // The single question belongs to the backup, since the list was still empty after the password
    // change.
    EXPECT_EQ(drive.asked, std::vector<std::string>{drive.storageFile});
    EXPECT_TRUE(f.record.made.empty());
    EXPECT_EQ(f.coordinator->preparingCount(), 0u);
}

TEST(WindowCoordinatorStorageOperations, TheBackupPanelLeadsToOneWindowPerContainer) {
    // The upper-case extension is deliberate input: the panel filter lists "tvc", yet this file
    // must get through preparation, and its window is looked up below under the path with its case
    // kept.
    CoordinatorFixture f("/srv/storages/Team Files.TVC");
    // One answer for each of the two times the panel is opened in this test, both naming the same
    // file.
    f.prompt.panels->answers = {{f.prompt.path}, {f.prompt.path}};
    f.coordinator->chooseKeyBlockBackupContainer();
    CoordinatorFixture::settle();
    ASSERT_EQ(f.prompt.panels->requests.size(), 1u);
    const FilePanelRequest& panel = f.prompt.panels->requests[0];
    EXPECT_EQ(panel.message, "Choose a TVC container to back up its key block");
    EXPECT_EQ(panel.mode, FilePanelRequest::Mode::oneFile);
    EXPECT_EQ(panel.extensions, std::vector<std::string>{"tvc"});
    EXPECT_TRUE(panel.modeless) << "free-standing";
    ASSERT_EQ(f.itemRequests.size(), 1u);
    EXPECT_EQ(f.itemRequests[0].path, f.prompt.path);
    EXPECT_FALSE(f.itemRequests[0].archivesSupported);
    ASSERT_EQ(f.record.titles(), std::vector<std::string>{"Back Up Key Block"});
    const std::string key = "/srv/storages/Team Files.TVC";
    ASSERT_EQ(f.coordinator->operationWindow(StorageOperationWindow::headerBackup, key), f.record.last());
    auto* model = qobject_cast<StorageHeaderBackupModel*>(
        f.coordinator->operationModel(StorageOperationWindow::headerBackup, key));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->item().lastKnownPath, f.prompt.path);
    // A new window is also presented once. After the second choice the list holds two entries
    // while the windows made stay at one, which is how reuse is told apart from a second window.
    EXPECT_EQ(f.record.presented, std::vector<ManagedWindow*>{f.record.last()});

    // Chosen again: the open window comes forward.
    f.coordinator->chooseKeyBlockBackupContainer();
    CoordinatorFixture::settle();
    EXPECT_EQ(f.record.made.size(), 1u);
    EXPECT_EQ(f.record.presented.size(), 2u);
    EXPECT_EQ(f.coordinator->preparingCount(), 0u);
    EXPECT_TRUE(f.record.alerts.empty());

    // Done: the model's finish closes the window and forgets it.
    model->setPassword("typed");
    // The finish callback is called directly, so no backup runs. The model is not touched after
    // this call; the closing is read from the recorded window instead.
    model->onFinish();
    EXPECT_TRUE(f.record.made[0]->closed);
    EXPECT_EQ(f.coordinator->operationWindow(StorageOperationWindow::headerBackup, key), nullptr);
}

// The item request count places each refusal: 0 means it came before the item was asked for, 1
// means after. "mounted before" and "mounted meanwhile" expect the same alert with 0 and 1, so the
// mount state has to be checked again once the item is there.
TEST(WindowCoordinatorStorageOperations, EachWayAPreparationEndsLeavesNoClaimBehind) {
    const std::string kPath = "/srv/storages/Team Files.tvc";
    struct Row {
        const char* label;
        std::string chosen;
        // Before the preparation, and while the item is made.
        std::function<void(CoordinatorFixture&)> before;
        std::function<void(CoordinatorFixture&)> whileMade;
        std::vector<std::string> alerts;
        size_t itemRequests;
        bool window;
    };
    // The row lambdas capture this volume and the path by reference, so both must be declared
    // before the rows and outlive them.
    const MountedVolume mounted = mountedVolume("Team Files", kPath, "/media/u/Team Files");
    const std::vector<Row> rows = {
        {"opened", kPath, {}, {}, {}, 1, true},
        {"not a container", "/srv/storages/notes.txt", {}, {}, {opsNotContainer()}, 0, false},
        {"mounted before",
         kPath,
         [&](CoordinatorFixture& f) { f.prompt.manager->appendVolume(mounted); },
         {},
         {opsMounted()},
         0,
         false},
        {"mounted meanwhile",
         kPath,
         {},
         [&](CoordinatorFixture& f) { f.prompt.manager->appendVolume(mounted); },
         {opsMounted()},
         1,
         false},
        {"mount begun meanwhile",
         kPath,
         {},
         [&](CoordinatorFixture& f) { f.prompt.manager->beginMounting(kPath, "Team Files.tvc"); },
         {opsAlert(MountError::mountInProgress("Team Files.tvc"))},
         1,
         false},
        {"no item",
         kPath,
         [](CoordinatorFixture& f) {
             f.itemFailure =
                 std::make_exception_ptr(SavedStorageLibraryError(SavedStorageLibraryError::Kind::fileNotFound));
         },
         {},
         {opsAlert(SavedStorageLibraryError(SavedStorageLibraryError::Kind::fileNotFound))},
         1,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The fixture is built on the container path in every row. Only the path passed to the
        // backup differs, in the row with notes.txt.
        CoordinatorFixture f(kPath);
        // Rows that give {} hold an empty std::function, and calling one would throw, so both
        // steps are tested before use.
        if (row.before) row.before(f);
        if (row.whileMade) f.whileItemIsMade = [&] { row.whileMade(f); };
        QCoro::waitFor(f.coordinator->showKeyBlockBackup(StorageURL::fileURL(row.chosen)));
        EXPECT_EQ(f.record.alerts, row.alerts);
        EXPECT_EQ(f.itemRequests.size(), row.itemRequests);
        EXPECT_EQ(f.record.made.size(), row.window ? 1u : 0u);
        // Checked after success and refusal alike. The next test shows that a request for a file
        // still in preparation is dropped without an alert, so a claim left behind could block
        // that file with no visible reason.
        EXPECT_EQ(f.coordinator->preparingCount(), 0u);
    }
}

TEST(WindowCoordinatorStorageOperations, ASecondRequestWhileTheFirstIsPreparedIsDroppedSilently) {
    CoordinatorFixture f;
    // Must be set before the call below, so that the first preparation stops at its item and stays
    // unfinished while the second request arrives.
    f.holdItems = true;
    const StorageURL url = StorageURL::fileURL(f.prompt.path);
    // The task is kept rather than waited for here: with items held, waiting would not return.
    QCoro::Task<> first = f.coordinator->showKeyBlockBackup(url);
    CoordinatorFixture::settle();
    EXPECT_TRUE(f.coordinator->isPreparing(StorageOperationWindow::headerBackup, f.prompt.path));
    // The same file under another spelling of its path.
    QCoro::waitFor(f.coordinator->showKeyBlockBackup(StorageURL::fileURL("/srv/storages/./Team Files.tvc")));
    // The second call has finished although items are still held, so it did not queue behind the
    // first. The count stays at 1 because "/srv/storages/./Team Files.tvc" is recognised as the
    // file already in preparation.
    EXPECT_EQ(f.itemRequests.size(), 1u);
    EXPECT_TRUE(f.record.alerts.empty());
    // Items are released before the wait; in the other order nothing would be left to let the
    // first task finish.
    f.holdItems = false;
    QCoro::waitFor(std::move(first));
    EXPECT_EQ(f.record.made.size(), 1u);
    EXPECT_EQ(f.coordinator->preparingCount(), 0u);
}

TEST(WindowCoordinatorStorageOperations, AWindowClosedWhileItsBackupRunsStaysAndLosesItsPasswordOnceClosed) {
    CoordinatorFixture f;
    bool release = false;
    // The fixture's own coordinator goes first, so two of them never share the manager while the
    // replacement is set up.
    f.coordinator.reset();
    AppWindowCoordinator::Hooks h = f.hooks();
    // A backup whose key block cannot be read once the test releases it.
    class HeldUnreadableBackup final : public StorageHeaderBackupModel::Hooks {
    public:
        // Keeps a reference, not a copy, so that setting the test's flag later reaches the hook
        // after it has been handed to the coordinator.
        explicit HeldUnreadableBackup(const bool& release) : release_(release) {}
        QCoro::Task<std::vector<uint8_t>> prepare(StorageURL, std::string, StorageHeaderBackupModel::KeyFiles,
                                                  StorageHeaderBackupModel::Cancellation) override {
            while (!release_) co_await nextTurn();
            // Thrown inside a coroutine, so the error surfaces where the task is awaited. As
            // prepare never yields any bytes, the two hooks below have no reason to run and throw
            // if they do.
            throw std::runtime_error("unreadable key block");
        }
        QCoro::Task<std::optional<StorageURL>> chooseDestination(StorageURL, QPointer<QWidget>) override {
            throw std::logic_error("not reached");
        }
        QCoro::Task<> save(std::span<const uint8_t>, StorageURL) override { throw std::logic_error("not reached"); }

    private:
        const bool& release_;
    };
    // Only the backup operation is replaced; the other hooks remain those of the fixture.
    h.operations.backup = std::make_shared<HeldUnreadableBackup>(release);
    f.coordinator = std::make_unique<AppWindowCoordinator>(*f.prompt.manager, std::move(h));
    QCoro::waitFor(f.coordinator->showKeyBlockBackup(StorageURL::fileURL(f.prompt.path)));
    const std::string key = AppWindowCoordinator::promptKey(f.prompt.path);
    // A QPointer turns null when its object is destroyed, which lets the later check tell a
    // surviving model from a deleted one.
    QPointer<StorageHeaderBackupModel> model = qobject_cast<StorageHeaderBackupModel*>(
        f.coordinator->operationModel(StorageOperationWindow::headerBackup, key));
    ASSERT_NE(model, nullptr);
    model->setPassword("secret");
    model->backUp();
    // The backup is now parked in prepare, giving up one turn at a time until released, so the
    // close below really meets a running operation.
    ASSERT_TRUE(model->isWorking());
    RecordingWindow* window = f.record.last();
    window->close();
    EXPECT_EQ(window->refusals, 1);
    release = true;
    // Setting the flag does nothing by itself: the held coroutine sees it only when the event loop
    // gives it another turn.
    ASSERT_TRUE(pumpUntil([&] { return !model->isWorking(); }));
    ASSERT_TRUE(model) << "a failed backup keeps its window";
    // The same call that was refused during the work is accepted now that the model is idle.
    window->close();
    EXPECT_TRUE(window->closed);
    EXPECT_EQ(model->password(), "") << "the typed password goes with the window";
    EXPECT_EQ(f.coordinator->operationWindow(StorageOperationWindow::headerBackup, key), nullptr);
}

// The choose panel on screen, answered by keyboard alone: the file's name
// typed where the panel puts the keyboard, then Return.
TEST(WindowCoordinatorStorageOperations, TheChoosePanelIsAnsweredByKeyboardAlone) {
    TemporaryFolder folder;
    const std::string container = folder.file("Ledger.tvc");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the panel opens.
    std::ofstream(container) << "not read by the fakes";
    CoordinatorFixture f(container);
    f.coordinator.reset();
    AppWindowCoordinator::Hooks h = f.hooks();
    // Puts a presenter that opens a real QFileDialog in place of the recorded panels, so no
    // prepared answers are used here.
    h.promptServices.panels = std::make_shared<QtFilePanelPresenter>(false);
    f.coordinator = std::make_unique<AppWindowCoordinator>(*f.prompt.manager, std::move(h));
    f.coordinator->chooseKeyBlockBackupContainer();
    QFileDialog* panel = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) panel = dialog;
        // A visible dialog is not enough. The keys go to the focused widget, so the wait lasts
        // until the focus lies inside the panel.
        return panel && QApplication::focusWidget() && panel->isAncestorOf(QApplication::focusWidget());
    }));
    EXPECT_EQ(panel->windowModality(), Qt::NonModal) << "free-standing";
    QWidget* field = QApplication::focusWidget();
    ASSERT_NE(qobject_cast<QLineEdit*>(field), nullptr) << "the name field has the keyboard";
    // The absolute path is typed, so the folder the panel happens to open in does not matter.
    QTest::keyClicks(field, QString::fromStdString(container));
    QTest::keyClick(field, Qt::Key_Return);
    // Return only answers the panel; preparation and window follow in later event loop turns,
    // hence another wait before the records are read.
    ASSERT_TRUE(pumpUntil([&] { return !f.record.made.empty(); }));
    ASSERT_EQ(f.itemRequests.size(), 1u);
    EXPECT_EQ(f.itemRequests[0].path, container);
    EXPECT_EQ(f.record.titles(), std::vector<std::string>{"Back Up Key Block"});
}

}  // namespace
}  // namespace tessarine::testing
