/*
 * Drives the storage operation windows through two fixtures: CoordinatorFixture records windows,
 * alerts and panel requests, and LiveSheetsFixture puts real windows with live contents on screen.
 * A request arrives by a show call, a file panel or a menu command, and its window is found again
 * by its kind and a key, the prompt key of the path plus a suffix such as :add-password. Show
 * calls are awaited to their end. Panel and menu choices are followed by pumping the event loop
 * until the window exists, because the choice itself gives the test nothing to wait on.
 */
#include <gtest/gtest.h>

#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>

#include "app/ui/dialogs/key_files_editor.h"
#include "app/ui/library/saved_storage_library_error.h"
#include "app/ui/windows/storage_operation_live_hooks.h"
#include "tests/app/ui/windows/real_window_coordinator.h"
#include "tests/support/live_window_services.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/window_screenshot.h"

// The storage operation windows of the edition that changes containers: one
// window per operation and file, change and add apart, the restore only
// after its confirmation, and each window opened by its menu command with
// the sheets of the running system.

namespace tessarine::testing {
namespace {

// The expected text is made from the error itself, so a check names the kind of error and not its
// wording.
std::string fullAlert(const std::exception& error) { return errorAlertContent(error).message.toStdString(); }

// Real windows whose contents and operations are the running system's,
// with the fixture's file panels.
struct LiveSheetsFixture : RealCoordinatorFixture {
    // The base fixture has already built a coordinator, its targets and its commands. This
    // constructor swaps the contents and the operation hooks for live ones and then builds those
    // three again over the new hooks.
    LiveSheetsFixture() {
        LiveWindowServices services = liveWindowServices(*prompt.manager, *alerts, prompt.fake.clock);
        // Set before the factory receives the services, so the live sheets ask the scripted panels
        // and a test can answer them.
        services.panels = prompt.panels;
        // Shared by the four content functions below, which each hold a copy of the pointer and so
        // keep the factory alive as long as they exist.
        auto live = std::make_shared<LiveWindowCoordinatorFactory>(services);
        scripts.passwordContent = [live](ChangeStoragePasswordModel& model) { return live->passwordContent(model); };
        scripts.hiddenContent = [live](StorageHiddenCreationModel& model) { return live->hiddenContent(model); };
        scripts.backupContent = [live](StorageHeaderBackupModel& model) { return live->backupContent(model); };
        scripts.restoreContent = [live](StorageHeaderRestoreModel& model) { return live->restoreContent(model); };
        // A copy of the present hooks, taken while the old coordinator still exists. Only the
        // operations are replaced, so the fixture's windows and alerts stay in use.
        AppWindowCoordinator::Hooks h = coordinator->hooks();
        h.operations = liveStorageOperationWindowHooks(*prompt.manager, prompt.panels);
        // The commands were given the targets and the targets the coordinator. They are dropped in
        // that order before the coordinator is replaced, and built again in the reverse order, so
        // neither is left over a destroyed object.
        commands.reset();
        targets.reset();
        coordinator = std::make_unique<AppWindowCoordinator>(*prompt.manager, std::move(h));
        targets = std::make_unique<ShellWindowTargets>(*coordinator);
        commands = std::make_unique<AppCommands>(AppCommands::Targets{
            *prompt.manager, *alerts, liveMountedStorageProcesses(), targets.get(), nullptr, nullptr, nullptr, {}, {}});
    }
};

// The visible button of `window` named `name`.
QPushButton* visibleButtonNamed(QWidget& window, const QString& name) {
    // Compares the accessible name, not the button's text, and skips hidden buttons. The first
    // match is returned, and null when there is none, so callers check before they click.
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->isVisible() && button->accessibleName() == name) return button;
    return nullptr;
}

// Three requests for one file give two windows: the repeated change finds the window of the first,
// while the add has a key of its own.
TEST(WindowCoordinatorFullEdition, ChangeAndAddWindowsOfOneFileCoexistAndTwoChangesGiveOneWindow) {
    CoordinatorFixture f("/srv/storages/Team Files.TVC");
    const StorageURL url = StorageURL::fileURL(f.prompt.path);
    QCoro::waitFor(f.coordinator->showPasswordChange(url, StoragePasswordOperation::change));
    QCoro::waitFor(f.coordinator->showPasswordChange(url, StoragePasswordOperation::add));
    QCoro::waitFor(f.coordinator->showPasswordChange(url, StoragePasswordOperation::change));
    EXPECT_EQ(f.record.titles(), (std::vector<std::string>{"Change Password", "Add Password"}));
    EXPECT_TRUE(f.record.alerts.empty()) << "a container named in capitals is a container";
    // The change window is stored under the plain key and the add window under the key with
    // :add-password, although both are of the kind passwordChange. That suffix is what lets them
    // stand side by side.
    const std::string key = AppWindowCoordinator::promptKey(f.prompt.path);
    EXPECT_EQ(f.coordinator->operationWindow(StorageOperationWindow::passwordChange, key), f.record.made[0]);
    EXPECT_EQ(f.coordinator->operationWindow(StorageOperationWindow::passwordChange, key + ":add-password"),
              f.record.made[1]);
    EXPECT_EQ(f.record.presented.size(), 3u) << "the third request brought the change window forward";
    EXPECT_EQ(f.record.presented.back(), f.record.made[0]);
    auto* add = qobject_cast<ChangeStoragePasswordModel*>(
        f.coordinator->operationModel(StorageOperationWindow::passwordChange, key + ":add-password"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->operation(), StoragePasswordOperation::add);
    // The request that only brought a window forward asked for the item as well, hence three and
    // not two.
    ASSERT_EQ(f.itemRequests.size(), 3u);
    EXPECT_TRUE(f.itemRequests[0].archivesSupported) << "the password change asks whether archives are supported";
    EXPECT_EQ(f.coordinator->preparingCount(), 0u);

    // An archive may have its password changed, never one added.
    CoordinatorFixture archives("/srv/storages/Notes.tva");
    const StorageURL archive = StorageURL::fileURL(archives.prompt.path);
    QCoro::waitFor(archives.coordinator->showPasswordChange(archive, StoragePasswordOperation::add));
    EXPECT_EQ(
        archives.record.alerts,
        std::vector<std::string>{fullAlert(SavedStorageLibraryError(SavedStorageLibraryError::Kind::unsupportedType))});
    // The refusal rests on the file type alone: no item was requested for it.
    EXPECT_TRUE(archives.itemRequests.empty());
    // The same archive and coordinator now succeed, which shows that the refusal belonged to the
    // operation and not to the file.
    QCoro::waitFor(archives.coordinator->showPasswordChange(archive, StoragePasswordOperation::change));
    EXPECT_EQ(archives.record.titles(), std::vector<std::string>{"Change Password"});
}

// Each row answers one panel with the fixture's file and checks both what the panel asked and
// which window followed. Only the password change accepts tva besides tvc, since the other four
// operations need a container.
TEST(WindowCoordinatorFullEdition, EachPanelAsksForItsContainerAndLeadsToItsWindow) {
    struct Row {
        const char* label;
        std::function<void(AppWindowCoordinator&)> choose;
        std::string message;
        std::vector<std::string> extensions;
        // The two password panels are expected to be modal, the other three modeless.
        bool modeless;
        std::string title;
    };
    const std::vector<Row> rows = {
        {"change",
         [](AppWindowCoordinator& c) { c.choosePasswordChangeTarget(false); },
         "Choose a storage to change its password",
         {"tvc", "tva"},
         false,
         "Change Password"},
        {"add",
         [](AppWindowCoordinator& c) { c.choosePasswordChangeTarget(true); },
         "Choose a TVC container to add a password",
         {"tvc"},
         false,
         "Add Password"},
        {"hidden",
         [](AppWindowCoordinator& c) { c.chooseHiddenVolumeHost(); },
         "Choose the main TVC container for a hidden volume",
         {"tvc"},
         true,
         "Create Hidden Volume"},
        {"backup",
         [](AppWindowCoordinator& c) { c.chooseKeyBlockBackupContainer(); },
         "Choose a TVC container to back up its key block",
         {"tvc"},
         true,
         "Back Up Key Block"},
        {"restore",
         [](AppWindowCoordinator& c) { c.chooseKeyBlockRestoreContainer(); },
         "Choose a TVC container to restore its key block",
         {"tvc"},
         true,
         "Restore Key Block"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CoordinatorFixture f;
        // The outer list holds one answer for each panel, the inner one the files chosen in it. It
        // is filled before the choice, because the panel takes its answer from here.
        f.prompt.panels->answers = {{f.prompt.path}};
        row.choose(*f.coordinator);
        // The choosing functions return nothing to wait for, so the event loop runs until a window
        // has been made.
        ASSERT_TRUE(pumpUntil([&] { return !f.record.made.empty(); }));
        ASSERT_EQ(f.prompt.panels->requests.size(), 1u);
        const FilePanelRequest& panel = f.prompt.panels->requests[0];
        EXPECT_EQ(panel.message, row.message);
        EXPECT_EQ(panel.extensions, row.extensions);
        EXPECT_EQ(panel.mode, FilePanelRequest::Mode::oneFile);
        EXPECT_EQ(panel.modeless, row.modeless);
        EXPECT_EQ(f.record.titles(), std::vector<std::string>{row.title});
        EXPECT_TRUE(f.record.alerts.empty());
        EXPECT_EQ(f.coordinator->preparingCount(), 0u);
    }
}

// The confirmation hook answers with restoreConfirmed and counts its calls. The count goes to 1
// for the cancelled request and to 2 for the confirmed one, and stays at 2 when the third request
// finds the window open.
TEST(WindowCoordinatorFullEdition, TheRestoreWindowOpensOnlyAfterItsConfirmationWhichIsNotAskedAgain) {
    CoordinatorFixture f;
    const StorageURL url = StorageURL::fileURL(f.prompt.path);
    f.restoreConfirmed = false;
    QCoro::waitFor(f.coordinator->showKeyBlockRestore(url));
    EXPECT_EQ(f.restoreConfirmations, 1);
    EXPECT_TRUE(f.record.made.empty());
    EXPECT_TRUE(f.record.alerts.empty()) << "cancelling says nothing";
    EXPECT_EQ(f.coordinator->preparingCount(), 0u);

    f.restoreConfirmed = true;
    QCoro::waitFor(f.coordinator->showKeyBlockRestore(url));
    QCoro::waitFor(f.coordinator->showKeyBlockRestore(url));
    EXPECT_EQ(f.restoreConfirmations, 2) << "an open window comes forward without the question";
    EXPECT_EQ(f.record.titles(), std::vector<std::string>{"Restore Key Block"});
    // Two for one window: once when it opened and once when it was brought forward.
    EXPECT_EQ(f.record.presented.size(), 2u);

    // A mount begun since the file was chosen: the hidden-part preparation,
    // which tests after its claim, gives the claim back.
    f.prompt.manager->appendVolume(mountedVolume("Team Files", f.prompt.path, "/media/u/Team Files"));
    // The volume added above has this file as its source, so the preparation finds the storage
    // mounted and ends in an alert instead of a window.
    QCoro::waitFor(f.coordinator->showHiddenVolumeCreation(url));
    EXPECT_EQ(f.record.alerts, std::vector<std::string>{"Close the storage before changing its password."});
    EXPECT_EQ(f.coordinator->preparingCount(), 0u);
    EXPECT_EQ(f.itemRequests.size(), 3u);
}

// The menu commands open the windows on the screen, each with the keyboard
// in its first field.
TEST(WindowCoordinatorFullEdition, EveryMenuCommandOpensItsWindowWithTheKeyboardInItsFirstField) {
    struct Row {
        const char* label;
        // A pointer to a member, since every row builds its own commands and the action exists
        // only once that fixture does.
        QAction* AppCommands::*command;
        StorageOperationWindow kind;
        std::string suffix;
        // Null for the rows that save no screenshot.
        const char* screenshot;
    };
    const std::vector<Row> rows = {
        {"change", &AppCommands::changePassword, StorageOperationWindow::passwordChange, "", nullptr},
        {"add", &AppCommands::addPassword, StorageOperationWindow::passwordChange, ":add-password", nullptr},
        {"hidden", &AppCommands::createHiddenVolume, StorageOperationWindow::hiddenCreation, "",
         "coordinator-hidden-volume-window"},
        {"backup", &AppCommands::backUpKeyBlock, StorageOperationWindow::headerBackup, "",
         "coordinator-key-block-backup-window"},
        {"restore", &AppCommands::restoreKeyBlock, StorageOperationWindow::headerRestore, "",
         "coordinator-key-block-restore-window"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        LiveSheetsFixture f;
        f.prompt.panels->answers = {{f.prompt.path}};
        QAction* command = f.commands.get()->*row.command;
        // Triggering a disabled action does nothing, so without this check the failure would show
        // only as a timeout further down.
        ASSERT_TRUE(command->isEnabled());
        command->trigger();
        const std::string key = AppWindowCoordinator::promptKey(f.prompt.path) + row.suffix;
        ASSERT_TRUE(pumpUntil([&] { return f.coordinator->operationWindow(row.kind, key) != nullptr; }));
        CoordinatedWindow* window = RealCoordinatorFixture::widget(f.coordinator->operationWindow(row.kind, key));
        ASSERT_NE(window, nullptr);
        // The window must be active before the focus is read, because the application's focus
        // widget belongs to its active window. The second wait lets the focus settle in a field.
        ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == window; }));
        ASSERT_TRUE(pumpUntil([&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(window->isAncestorOf(focused));
        // The first field in the order the keyboard walks the window.
        QWidget* first = window->nextInFocusChain();
        // The focus chain is a ring, so coming back to the window ends the search. If no visible
        // field was found, first is the window itself and the comparison below fails, as the
        // focused widget is a line edit.
        while (first != window && !(qobject_cast<QLineEdit*>(first) && first->isVisible()))
            first = first->nextInFocusChain();
        EXPECT_EQ(focused, first);
        if (row.screenshot) {
            EXPECT_TRUE(hasMoreThanOneColour(saveWindowScreenshot(*window, row.screenshot)));
        }
        // Closed here so that it does not compete with the next row's window for activation.
        window->close();
    }
}

// The running system's sheets: a key-file button opens the dialogs' editor
// window-modal over the sheet, a file button asks the panels and takes what
// was chosen, and the model goes with its window.
TEST(WindowCoordinatorFullEdition, TheLiveSheetsEditKeyFilesInTheEditorAndTakeTheFilesThePanelsChoose) {
    TemporaryFolder files;
    const std::string chosen = files.file("Chosen.p12");
    // One file serves as private key, certificate and backup. The choice is expected to be taken
    // whatever the content or extension, as the scripted panel returns it unfiltered.
    std::ofstream(chosen) << "not a key, only a file";
    struct Row {
        const char* label;
        std::function<QCoro::Task<>(AppWindowCoordinator&, StorageURL)> show;
        StorageOperationWindow kind;
        std::string suffix;
        // The number in the name is the count of key files, zero in a sheet just opened.
        QString keyFilesButton;
        std::function<void(QObject&)> choose;
        std::string title;
        std::string message;
        std::vector<std::string> extensions;
        // Reads the selection back from the model, empty until a choice was taken. The model comes
        // as a QObject, so each row casts it to the type its window uses.
        std::function<std::optional<StorageKeyFileSelection>(QObject&)> taken;
    };
    const std::vector<Row> rows = {
        {"hidden part, protection key",
         [](AppWindowCoordinator& c, StorageURL url) { return c.showHiddenVolumeCreation(url); },
         StorageOperationWindow::hiddenCreation,
         "",
         "Key Files (0)…",
         [](QObject& m) { qobject_cast<StorageHiddenCreationModel*>(&m)->chooseProtectionPrivateKey(); },
         "Select private key (PKCS#12)",
         "",
         {"p12", "pfx"},
         [](QObject& m) { return qobject_cast<StorageHiddenCreationModel*>(&m)->protectPrivateKey(); }},
        {"hidden part, certificate",
         [](AppWindowCoordinator& c, StorageURL url) { return c.showHiddenVolumeCreation(url); },
         StorageOperationWindow::hiddenCreation,
         "",
         "Key Files (0)…",
         [](QObject& m) { qobject_cast<StorageHiddenCreationModel*>(&m)->chooseNewCertificate(); },
         "Select public certificate (DER)",
         "",
         {"cer", "der"},
         [](QObject& m) { return qobject_cast<StorageHiddenCreationModel*>(&m)->newCertificate(); }},
        {"restore, backup",
         [](AppWindowCoordinator& c, StorageURL url) { return c.showKeyBlockRestore(url); },
         StorageOperationWindow::headerRestore,
         "",
         "Key Files (0)…",
         [](QObject& m) { qobject_cast<StorageHeaderRestoreModel*>(&m)->chooseBackup(); },
         "",
         "Select the key-block backup to restore",
         {"kbb", "tvc"},
         [](QObject& m) { return qobject_cast<StorageHeaderRestoreModel*>(&m)->backup(); }},
        {"password add, protection key",
         [](AppWindowCoordinator& c, StorageURL url) {
             return c.showPasswordChange(url, StoragePasswordOperation::add);
         },
         StorageOperationWindow::passwordChange,
         ":add-password",
         "Existing Key Files (0)…",
         [](QObject& m) {
             // The key is taken while the entry of a hidden access method is up.
             auto* model = qobject_cast<ChangeStoragePasswordModel*>(&m);
             model->setShowingHiddenProtection(true);
             model->chooseProtectionPrivateKey();
         },
         "Select private key (PKCS#12)",
         "",
         {"p12", "pfx"},
         [](QObject& m) { return qobject_cast<ChangeStoragePasswordModel*>(&m)->protectingPrivateKey(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        LiveSheetsFixture f;
        QCoro::waitFor(row.show(*f.coordinator, StorageURL::fileURL(f.prompt.path)));
        const std::string key = AppWindowCoordinator::promptKey(f.prompt.path) + row.suffix;
        CoordinatedWindow* window = RealCoordinatorFixture::widget(f.coordinator->operationWindow(row.kind, key));
        ASSERT_NE(window, nullptr);
        // The button search below passes over hidden widgets, so the sheet has to be on screen
        // first.
        ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));

        QPushButton* keyFiles = visibleButtonNamed(*window, row.keyFilesButton);
        ASSERT_NE(keyFiles, nullptr);
        keyFiles->click();
        auto* editor = window->findChild<KeyFilesEditor*>();
        ASSERT_NE(editor, nullptr) << "the dialogs' editor, not a stand-in";
        ASSERT_TRUE(pumpUntil([&] { return editor->isVisible(); }));
        // Window-modal, the editor blocks the sheet it belongs to and not the application's other
        // windows.
        EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(editor->isWindow());
        EXPECT_EQ(editor->parentWidget()->window(), window);
        // Dismissed without changes, so the sheet is no longer blocked when its model is driven
        // below.
        editor->reject();

        // A guarded pointer turns null when the model is destroyed, which the last check depends
        // on. A plain pointer would dangle there.
        QPointer<QObject> model = f.coordinator->operationModel(row.kind, key);
        ASSERT_FALSE(model.isNull());
        // The editor step asked no panel, so the single request counted below comes from this
        // choice.
        f.prompt.panels->answers = {{chosen}};
        row.choose(*model);
        // The choice may arrive after the call has returned, so the loop runs until the model
        // holds it.
        ASSERT_TRUE(pumpUntil([&] { return row.taken(*model).has_value(); }));
        EXPECT_EQ(row.taken(*model)->url, chosen);
        ASSERT_EQ(f.prompt.panels->requests.size(), 1u);
        const FilePanelRequest& panel = f.prompt.panels->requests[0];
        EXPECT_EQ(panel.title, row.title);
        EXPECT_EQ(panel.message, row.message);
        EXPECT_EQ(panel.extensions, row.extensions);
        EXPECT_EQ(panel.mode, FilePanelRequest::Mode::oneFile);

        // The content reaches its model until it is gone.
        QWidget* content = window->layout()->itemAt(0)->widget();
        ASSERT_NE(content, nullptr);
        // Tells three outcomes apart: empty if the content was not destroyed, false if the model
        // went first, and true if the model was still there.
        std::optional<bool> modelLeftWhenContentWent;
        QObject::connect(content, &QObject::destroyed, [&] { modelLeftWhenContentWent = !model.isNull(); });
        window->close();
        // Closing leaves the window to a deferred delete. No event loop is running here to carry
        // it out, so the posted deletions are delivered by hand, for all objects, before the
        // checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(f.coordinator->operationWindow(row.kind, key), nullptr);
        EXPECT_EQ(modelLeftWhenContentWent, std::optional<bool>(true));
        EXPECT_TRUE(model.isNull()) << "the model went with its window";
    }
}

}  // namespace
}  // namespace tessarine::testing
