/*
 * Checks how the coordinator makes, reuses, closes and forgets its windows, and how an error
 * becomes an alert. The fixture's record lists windows made apart from windows presented, so
 * bringing a window forward shows as a second presentation of the same pointer. A close first asks
 * whether the window may go: a working operation refuses it, while an accepted close removes the
 * registry entry and, for restore and prompt windows, wipes the credentials. The catalogue and
 * alert tests need no coordinator and call the free functions directly.
 */
#include <gtest/gtest.h>

#include "tests/app/ui/windows/recording_coordinator.h"

namespace tessarine::testing {
namespace {

// A key-block restore model as its window shows it to the coordinator.
struct CoreRestoreModel final : StorageOperationWindowModel {
    // Asked when the window is told to close; true makes the coordinator refuse.
    bool isWorking() const override { return working; }
    // Empties the three fields that start out filled, so a test can tell from the model alone
    // whether the coordinator made this call.
    void clearCredentials() override {
        password.clear();
        keyFiles.clear();
        backup.reset();
    }
    bool working = false;
    std::string password = "restore secret";
    std::vector<std::string> keyFiles{"/keys/one"};
    std::optional<std::string> backup = "/backups/Team Files.header";
};

TEST(WindowCoordinatorCore, TwoSettingsRequestsMakeOneWindowAndTheLogWindowHasItsTitle) {
    CoordinatorFixture f;
    f.coordinator->showSettings();
    f.coordinator->showSettings();
    // Stops the test on a mismatch, because made[0] and presented[1] are indexed below.
    ASSERT_EQ(f.record.titles(), std::vector<std::string>{"Settings"});
    EXPECT_EQ(f.record.presented.size(), 2u) << "the second request brings it forward";
    EXPECT_EQ(f.record.presented[1], f.record.made[0]);
    f.coordinator->showLog();
    f.coordinator->showLog();
    EXPECT_EQ(f.record.titles(), (std::vector<std::string>{"Settings", "Tessarine Mount Log"}));

    // A closed window is never reused.
    f.record.made[0]->close();
    // The entry is gone as soon as close() returns, with no turn of the event loop in between.
    EXPECT_EQ(f.coordinator->settingsWindow(), nullptr);
    f.coordinator->showSettings();
    // The first settings window, the log window and the new settings window make three.
    EXPECT_EQ(f.record.made.size(), 3u);
}

// Three of the four resizable windows save their frame under a fixed name. The properties window,
// whose title depends on the storage, saves none, and neither do the fixed dialogs.
TEST(WindowCoordinatorCore, TheCatalogueGivesEachWindowItsTitleStyleAndSavedFrame) {
    struct Row {
        CoordinatorWindowKind kind;
        // Goes into the title of the properties and prompt windows; the other rows leave it empty.
        std::string name;
        std::string title;
        WindowStyle style;
        std::optional<QString> frame;
    };
    const std::vector<Row> rows = {
        {CoordinatorWindowKind::settings, "", "Settings", WindowStyle::resizable, QString("SettingsWindow")},
        {CoordinatorWindowKind::log, "", "Tessarine Mount Log", WindowStyle::resizable, QString("LogWindow")},
        {CoordinatorWindowKind::storageSetup, "", "Storage Setup", WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::newStorage, "", "New Storage", WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::storageLibrary, "", "Storage Library", WindowStyle::resizable,
         QString("StorageLibraryWindow")},
        {CoordinatorWindowKind::storageProperties, "Team Files", "Team Files Properties", WindowStyle::resizable,
         std::nullopt},
        {CoordinatorWindowKind::mountPrompt, "Team Files.tvc", "Mount \u201cTeam Files.tvc\u201d",
         WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::hiddenCreation, "", "Create Hidden Volume", WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::headerBackup, "", "Back Up Key Block", WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::headerRestore, "", "Restore Key Block", WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::passwordChange, "", "Change Password", WindowStyle::fixedDialog, std::nullopt},
        {CoordinatorWindowKind::passwordAdd, "", "Add Password", WindowStyle::fixedDialog, std::nullopt},
    };
    for (const Row& row : rows) {
        const WindowRequest request = catalogueRequest(row.kind, row.name);
        EXPECT_EQ(request.title.toStdString(), row.title);
        EXPECT_EQ(request.style, row.style) << row.title;
        EXPECT_EQ(request.frameAutosaveName, row.frame) << row.title;
        EXPECT_EQ(request.contentHeight, std::nullopt) << row.title;
    }
}

TEST(WindowCoordinatorCore, AWorkingRestoreRefusesTheCloseAndAClosedOneHoldsNoCredentials) {
    CoordinatorFixture f;
    auto model = std::make_shared<CoreRestoreModel>();
    model->working = true;
    // The raw pointer stays with the test after OwnedWindow takes the window over, and its flags
    // are still read after the close.
    auto* window =
        new RecordingWindow(catalogueRequest(CoordinatorWindowKind::headerRestore), *f.coordinator, f.record);
    // The operation kind and the path together are the key, so the lookup after the close has to
    // repeat both.
    f.coordinator->registerOperationWindow(StorageOperationWindow::headerRestore, "/srv/storages/team files.tvc",
                                           OwnedWindow(window), model);
    window->close();
    EXPECT_EQ(window->refusals, 1);
    EXPECT_FALSE(window->closed);
    EXPECT_EQ(model->password, "restore secret") << "a refused close drops nothing";

    // The refusal depends on the model's state at the moment of the close, so the same window can
    // close once the work has ended.
    model->working = false;
    window->close();
    EXPECT_TRUE(window->closed);
    EXPECT_TRUE(window->disposed);
    EXPECT_EQ(f.coordinator->operationWindow(StorageOperationWindow::headerRestore, "/srv/storages/team files.tvc"),
              nullptr);
    // The test's own shared_ptr keeps the model alive after the registry lets go, which is why the
    // wiped fields can still be read.
    EXPECT_EQ(model->password, "");
    EXPECT_TRUE(model->keyFiles.empty());
    EXPECT_EQ(model->backup, std::nullopt);
}

// The model type is the same as in the restore test, so the different outcome comes from the kind
// the window is registered under. Code that relies on a password model being wiped at close cannot
// count on the coordinator for it.
TEST(WindowCoordinatorCore, APasswordWindowClosedAfterItsWorkKeepsItsModelUntouched) {
    CoordinatorFixture f;
    auto model = std::make_shared<CoreRestoreModel>();
    auto* window =
        new RecordingWindow(catalogueRequest(CoordinatorWindowKind::passwordChange), *f.coordinator, f.record);
    f.coordinator->registerOperationWindow(StorageOperationWindow::passwordChange, "/a.tvc", OwnedWindow(window),
                                           model);
    window->close();
    EXPECT_TRUE(window->closed);
    EXPECT_EQ(model->password, "restore secret") << "a password window's model is only dropped";
    EXPECT_EQ(f.coordinator->operationWindow(StorageOperationWindow::passwordChange, "/a.tvc"), nullptr);
}

// Closing a prompt works in two steps: the password is wiped and the registry entry dropped at
// once, but the model object is deleted later through Qt's event queue.
TEST(WindowCoordinatorCore, AClosedPromptsModelNoLongerHoldsThePassword) {
    CoordinatorFixture f;
    f.open();
    CoordinatorFixture::settle();
    const std::string key = AppWindowCoordinator::promptKey(f.prompt.path);
    MountPromptModel* model = f.coordinator->prompt(key);
    ASSERT_NE(model, nullptr);
    model->setPassword("typed secret");
    // A QPointer turns null when its object is destroyed, so it can tell a model still waiting for
    // deletion from one already gone.
    QPointer<MountPromptModel> watched(model);
    f.coordinator->promptWindow(key)->close();
    EXPECT_EQ(f.coordinator->prompt(key), nullptr);
    ASSERT_TRUE(watched) << "the model goes on the next turn";
    EXPECT_EQ(watched->password(), "");
    // Delivers the pending deferred deletions for every receiver in this thread without running
    // the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watched);
}

TEST(WindowCoordinatorCore, EscapeClosesAPropertiesWindowOnly) {
    CoordinatorFixture f;
    const MountedVolume volume = mountedVolume("Team Files", f.prompt.path, "/media/u/Team Files");
    f.coordinator->showStorageProperties(volume);
    // The second call finds the window under the same volume id: still one title, but two popover
    // dismissals.
    f.coordinator->showStorageProperties(volume);
    ASSERT_EQ(f.record.titles(), std::vector<std::string>{"Team Files Properties"});
    EXPECT_EQ(f.record.popoverDismissals, 2) << "also when it only brings the window forward";
    RecordingWindow* properties = f.record.made[0];

    // The volume was shown but not appended to the manager, so opening the same path gives a
    // prompt rather than a reveal.
    f.open();
    CoordinatorFixture::settle();
    RecordingWindow* promptWindow = f.record.last();
    ASSERT_NE(promptWindow, properties);
    // False means that the key was not handled, and the prompt stays open with what was typed in
    // it.
    EXPECT_FALSE(f.coordinator->handleEscape(*promptWindow));
    EXPECT_FALSE(promptWindow->closed);

    EXPECT_TRUE(f.coordinator->handleEscape(*properties));
    EXPECT_TRUE(properties->closed);
    EXPECT_EQ(f.coordinator->propertiesWindow(volume.id), nullptr);
    EXPECT_FALSE(f.coordinator->handleEscape(*properties)) << "gone from the registry";
}

TEST(WindowCoordinatorCore, TheErrorAlertShowsTheSuggestionAndOffersSettingsOnlyForTheHostsRefusals) {
    struct Row {
        // A factory rather than a stored error: building the vector from a list copies its rows,
        // which a unique_ptr does not allow. Returning a base pointer also keeps the concrete type
        // for the cast below.
        std::function<std::unique_ptr<std::exception>()> error;
        std::vector<std::string> buttons;
        bool hasInformativeText;
    };
    const std::vector<Row> rows = {
        {[] { return std::make_unique<MountError>(MountError::extensionDisabled("Team Files")); },
         {"OK", "Open Settings"},
         true},
        {[] { return std::make_unique<MountError>(MountError::mountPermissionDenied("Team Files", "denied")); },
         {"OK", "Open Settings"},
         true},
        {[] { return std::make_unique<MountError>(MountError::mountLimitReached(4)); }, {"OK"}, true},
        {[] { return std::make_unique<std::runtime_error>("plain"); }, {"OK"}, false},
    };
    for (const Row& row : rows) {
        const std::unique_ptr<std::exception> error = row.error();
        const AlertContent alert = errorAlertContent(*error);
        std::vector<std::string> buttons;
        for (const AlertButton& button : alert.buttons) buttons.push_back(button.title.toStdString());
        EXPECT_EQ(buttons, row.buttons) << alert.message.toStdString();
        // OK comes first and is the default, also where Open Settings is offered.
        EXPECT_TRUE(alert.buttons[0].isDefault);
        EXPECT_EQ(alert.style, AlertContent::Style::warning);
        EXPECT_EQ(!alert.informativeText.isEmpty(), row.hasInformativeText) << alert.message.toStdString();
        // The plain runtime_error fails this cast. It has no suggestion to compare, and its row
        // expects the informative text to be empty.
        if (const auto* localized = dynamic_cast<const LocalizedError*>(error.get())) {
            EXPECT_EQ(alert.informativeText.toStdString(), localized->recoverySuggestion().value_or(""));
        }
    }
}

TEST(WindowCoordinatorCore, OnlyTheSecondButtonOfTheHostsRefusalOpensTheSettings) {
    for (const int response : {kAlertFirstButtonResponse, kAlertSecondButtonResponse}) {
        ScriptedAlertPresenter presenter;
        presenter.responses = {response};
        // Shared by both presentations in a turn of the loop. For the second button it goes to 1
        // at the first alert and has to stay 1 after the limit alert.
        int opened = 0;
        presentErrorAlert(presenter, MountError::extensionDisabled("Team Files"), [&] { ++opened; });
        EXPECT_EQ(opened, response == kAlertSecondButtonResponse ? 1 : 0);
        ScriptedAlertPresenter other;
        other.responses = {response};
        // This alert has just the OK button, so even a scripted second-button response must not
        // reach the callback.
        presentErrorAlert(other, MountError::mountLimitReached(4), [&] { ++opened; });
        EXPECT_EQ(opened, response == kAlertSecondButtonResponse ? 1 : 0) << "one button: nothing to open";
    }
}

}  // namespace
}  // namespace tessarine::testing
