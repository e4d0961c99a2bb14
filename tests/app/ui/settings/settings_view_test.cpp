/*
 * Drives the settings window through its widgets and checks three results: what the widgets show,
 * what the defaults file holds and which fakes were called. Each test, or each table row, builds
 * its own SettingsWorld and writes stored values before show(), because the first display is part
 * of what is tested. After a click or signal with a delayed effect, the test pumps the event loop
 * until a condition holds and then compares exact values. Widgets are found by their English text,
 * so rewording one in the view means changing it here too.
 */
#include "app/ui/settings/settings_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QRadioButton>

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/records/saved_passwords.h"
#include "app/runtime/localized_error.h"
#include "tests/app/ui/settings/settings_view_fixture.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using settings_testing::pumpUntil;
using settings_testing::SettingsWorld;
using settings_testing::visibleIn;

constexpr const char* kMinutesKey = "AutomaticEjectionInactivityMinutes";

// Tells whether a file was replaced and not just whether its content differs: a new file renamed
// over the old one has another inode number. A file that cannot be examined gives 0.
ino_t inodeOf(const std::filesystem::path& file) {
    struct stat facts {};
    return ::stat(file.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

// A refusal that says what to do about it.
class RefusalWithAdvice final : public ErrorOf<RefusalWithAdvice, LocalizedError> {
public:
    std::string errorDomain() const override { return "Tests.RefusalWithAdvice"; }
    int errorCode() const override { return 1; }
    std::string description() const override { return "Writable SMB storages are mounted."; }
    // The refused-change test expects this text after the description, with one space between
    // them, in the alert's informative text.
    std::optional<std::string> recoverySuggestion() const override { return "Eject them first."; }
};

// Covers a missing, a replaced, a kept and a mistyped value. A stored 10 is a number and still
// becomes 15, 30 stays 30, and the string "30" is not read as a number and becomes 15.
TEST(SettingsViewAppearance, TheMinutesAreWrittenOnEveryShowingAndTheModelsAreAskedInOrder) {
    const struct {
        // Empty means that the key is not written at all, which differs from storing a JSON null.
        std::optional<nlohmann::json> stored;
        int64_t written;
        QString shown;
    } rows[] = {
        {std::nullopt, 15, "15 minutes"},
        {10, 15, "15 minutes"},
        {30, 30, "30 minutes"},
        {"30", 15, "15 minutes"},
    };
    for (const auto& row : rows) {
        SettingsWorld world;
        // Gives the row without stored minutes a defaults file as well, so that `before` is a real
        // inode number and not the 0 of a missing file.
        world.defaults().set("Unrelated", true);
        if (row.stored) world.defaults().set(kMinutesKey, *row.stored);
        // Taken after the last write of the setup, so a different number afterwards comes from
        // showing the window.
        const ino_t before = inodeOf(world.defaultsFile);
        world.show();
        EXPECT_EQ(world.defaults().value(kMinutesKey), nlohmann::json(row.written)) << row.shown.toStdString();
        // Written again even when the value stays: the store's file was replaced.
        EXPECT_NE(inodeOf(world.defaultsFile), before);
        EXPECT_EQ(world.view->findChild<QComboBox*>()->currentText(), row.shown);
        // Comparing the whole list proves the order and also that each model was asked just once.
        EXPECT_EQ(world.calls, (std::vector<std::string>{"login.refresh", "passwords.reload", "guard.status"}));
    }
}

TEST(SettingsViewSMB, TheLocalReaderShowsTheSwitchOffAndDisabledWithTheEditionCaption) {
    // The expectations below hold only for a build whose policy refuses SMB access, so the test
    // stops here in any other.
    ASSERT_FALSE(StorageBuildPolicy::allowsSMBStorageAccess());
    SettingsWorld world;
    // Stored as on, to show that the edition's answer outranks the stored value: the switch still
    // appears off.
    world.defaults().set(UserDefaults::kAllowSMBStorageWrites, true);
    world.show();
    QAbstractButton* smb = world.control("Allow writing to SMB storages");
    EXPECT_FALSE(smb->isChecked());
    EXPECT_FALSE(smb->isEnabled());
    EXPECT_TRUE(visibleIn(
        world.control<QLabel>("This edition opens local storages read-only. SMB storage access is unavailable.")));
    // The caption must not exist at all; a hidden label with this text would fail too.
    EXPECT_EQ(settings_testing::childWithText<QLabel>(
                  *world.view,
                  "When creating on SMB, a file or storage with the same name can still be overwritten if it appears "
                  "between the final name check and the rename."),
              nullptr);
    EXPECT_EQ(world.count("smb 1"), 0);
}

// Follows one change through three states: held at the gate, refused with an alert, then accepted
// on a second try. Passing true to show() makes the switch usable whatever the build's own policy
// says.
TEST(SettingsViewSMB, ARefusedChangeHoldsTheSwitchThenAlertsAndLeavesTheKey) {
    SettingsWorld world;
    world.holdSMB = true;
    world.smbFailure = std::make_exception_ptr(RefusalWithAdvice());
    world.show(true);
    QAbstractButton* smb = world.control("Allow writing to SMB storages");
    ASSERT_TRUE(smb->isEnabled());
    EXPECT_TRUE(visibleIn(world.control<QLabel>(
        "When off, SMB storages open read-only; creation and password changes on SMB are disabled. The in-use mark "
        "is still maintained. Safely eject writable SMB storages before turning this off.")));
    smb->click();
    // No events are processed between the click and this check, so the policy has to be called
    // within the click itself.
    EXPECT_EQ(world.count("smb 1"), 1);
    EXPECT_TRUE(world.view->changingSMBWrites());
    EXPECT_FALSE(smb->isEnabled());
    // While the answer is pending the switch keeps showing the old value, not the requested one.
    EXPECT_FALSE(smb->isChecked());
    // The switch is disabled now, so this click must not start a second change; the count stays at
    // 1.
    smb->click();
    EXPECT_EQ(world.count("smb 1"), 1);

    world.smbGate.open();
    ASSERT_TRUE(pumpUntil([&] { return !world.alerts.shown.empty(); }));
    EXPECT_TRUE(smb->isEnabled());
    EXPECT_FALSE(smb->isChecked());
    // The key was never set, so it must be absent, which is stricter than reading false.
    EXPECT_FALSE(world.defaults().value(UserDefaults::kAllowSMBStorageWrites).has_value());
    const AlertContent& alert = world.alerts.shown.front();
    EXPECT_EQ(alert.message, "SMB storages");
    EXPECT_EQ(alert.informativeText, "Writable SMB storages are mounted. Eject them first.");
    ASSERT_EQ(alert.buttons.size(), 1u);
    EXPECT_EQ(alert.buttons[0].title, "OK");

    // An accepted change is stored by the policy, and the switch shows it.
    world.smbFailure = nullptr;
    // `holdSMB` is still set, so this call passes through the gate again and relies on its staying
    // open after the first open().
    smb->click();
    ASSERT_TRUE(pumpUntil([&] { return !world.view->changingSMBWrites(); }));
    EXPECT_TRUE(smb->isChecked());
    EXPECT_EQ(world.defaults().boolValue(UserDefaults::kAllowSMBStorageWrites), true);
    // Still the one alert from the refusal; the accepted change adds none.
    EXPECT_EQ(world.alerts.shown.size(), 1u);
}

// The radio buttons and the captions are checked apart because they may disagree. With "TVC"
// stored no button is checked, yet the archive caption, that of the initial value, is visible.
TEST(SettingsViewStoredValues, PickersAndCaptionsFollowTheStoredTexts) {
    const QString archiveCaption = "TVA archives grow as files are added and do not require a size setting.";
    const QString containerCaption = "TVC containers have a fixed size selected when they are created.";
    const QString keepCaption = "Only storages that are mounted when quitting and have a saved password are reopened.";
    const QString deleteCaption =
        "Delete all saved storage passwords and clear the Open Recent list. You will need to select each storage "
        "and enter its password again.";
    const QString archive = "TVA archive (.tva)", container = "TVC container (.tvc)";
    const QString keep = "Reopen storages with saved passwords at next launch";
    const QString remove = "Do not reopen storages and delete saved passwords";
    const struct {
        nlohmann::json stored;
        QStringList checked;
        QString typeCaption;
        QString quitCaption;
    } rows[] = {
        // Missing: the initial values.
        {nlohmann::json::object(), {archive, keep}, archiveCaption, keepCaption},
        {{{"DefaultStorageCreationType", "tvc"}, {"StorageQuitCredentialBehavior", "logOut"}},
         {container, remove},
         containerCaption,
         deleteCaption},
        // Texts that name no option select none.
        {{{"DefaultStorageCreationType", "TVC"}, {"StorageQuitCredentialBehavior", "LOGOUT"}},
         {},
         archiveCaption,
         keepCaption},
        // A value of the wrong type shows the initial value.
        {{{"DefaultStorageCreationType", 1}, {"StorageQuitCredentialBehavior", true}},
         {archive, keep},
         archiveCaption,
         keepCaption},
    };
    for (const auto& row : rows) {
        SettingsWorld world;
        // Keys are written one by one, so the empty object of the first row writes nothing.
        for (const auto& [key, value] : row.stored.items()) world.defaults().set(key, value);
        world.show();
        QStringList checked;
        // Collects the checked options in the order findChildren returns them, which is why the
        // rows list the creation type before the quit behaviour.
        for (const QRadioButton* option : world.view->findChildren<QRadioButton*>())
            if (option->isChecked()) checked << option->text();
        EXPECT_EQ(checked, row.checked) << row.stored.dump();
        EXPECT_TRUE(visibleIn(world.control<QLabel>(row.typeCaption)));
        EXPECT_TRUE(visibleIn(world.control<QLabel>(row.quitCaption)));
        // Nothing was rewritten.
        for (const auto& [key, value] : row.stored.items()) EXPECT_EQ(world.defaults().value(key), value);
    }
}

// Text and numbers are not converted to switches: "no" leaves the first switch on, 0 leaves the
// second on and "yes" leaves the third off, each being its initial value. The clicks that follow
// must change their own keys and no others.
TEST(SettingsViewStoredValues, MistypedSwitchesShowTheirInitialValueAndTheCloudBehaviourIsLeftAlone) {
    SettingsWorld world;
    world.defaults().set("RevealAfterMount", "no");
    world.defaults().set("MountAfterCreating", 0);
    world.defaults().set("AutomaticEjectionOnScreenLock", "yes");
    world.defaults().set("CloudQuitCredentialBehavior", "logOut");
    world.defaults().set("AutomaticEjectionAfterInactivity", false);
    world.defaults().set(kMinutesKey, 60);
    world.show();
    EXPECT_TRUE(world.control("Show the volume in the file manager after mounting")->isChecked());
    EXPECT_TRUE(world.control("Mount after creating")->isChecked());
    EXPECT_FALSE(world.control("Eject when the screen is locked")->isChecked());
    auto* minutes = world.view->findChild<QComboBox*>();
    // The picker is disabled while ejection after inactivity is off but still shows the stored 60
    // minutes, and switching it on must not reset them.
    EXPECT_FALSE(minutes->isEnabled());
    EXPECT_EQ(minutes->currentText(), "60 minutes");

    world.control("Do not reopen storages and delete saved passwords")->click();
    world.control("Eject after inactivity")->click();
    EXPECT_TRUE(minutes->isEnabled());
    EXPECT_EQ(minutes->currentText(), "60 minutes");
    minutes->setCurrentIndex(0);
    // QComboBox emits activated() only for a user's choice, not for setCurrentIndex(), so the test
    // emits it by hand. Index 0 stands for 5 minutes here.
    Q_EMIT minutes->activated(0);
    // The switch shows on despite the stored "no", so one click turns it off and replaces the text
    // with a real false.
    world.control("Show the volume in the file manager after mounting")->click();

    const UserDefaults defaults = world.defaults();
    EXPECT_EQ(defaults.value("StorageQuitCredentialBehavior"), nlohmann::json("logOut"));
    EXPECT_EQ(defaults.value("AutomaticEjectionAfterInactivity"), nlohmann::json(true));
    EXPECT_EQ(defaults.value(kMinutesKey), nlohmann::json(5));
    EXPECT_EQ(defaults.value("RevealAfterMount"), nlohmann::json(false));
    // Not clicked, so the number 0 has to survive; a rewritten boolean would not compare equal to
    // it.
    EXPECT_EQ(defaults.value("MountAfterCreating"), nlohmann::json(0));
    EXPECT_EQ(defaults.value("CloudQuitCredentialBehavior"), nlohmann::json("logOut"));
    for (const QWidget* widget : world.view->findChildren<QWidget*>())
        EXPECT_FALSE(widget->accessibleName().contains("cloud", Qt::CaseInsensitive));
}

TEST(SettingsViewStoredValues, AValueWrittenByAnotherProcessMovesTheSwitch) {
    SettingsWorld world;
    world.show();
    QAbstractButton* sleep = world.control("Eject before this computer goes to sleep");
    // The switch must start off, otherwise the wait at the end would succeed without any change.
    ASSERT_FALSE(sleep->isChecked());
    // Replaced as every writer replaces it: a new file renamed into place.
    const std::string script =
        "import json, os, sys; path = sys.argv[1]; data = json.load(open(path)); "
        "data['AutomaticEjectionBeforeSleep'] = True; open(path + '.new', 'w').write(json.dumps(data)); "
        "os.rename(path + '.new', path)";
    // The script stands inside double quotes on the command line, so it may use only single quotes
    // itself.
    testing::mustRun("python3 -c \"" + script + "\" '" + world.defaultsFile.string() + "'");
    EXPECT_TRUE(pumpUntil([&] { return sleep->isChecked(); }));
}

TEST(SettingsViewRefreshes, BecomingActiveAsksLoginAndProtectionAndAChangedStoreReloadsPasswords) {
    SettingsWorld world;
    world.show();
    world.calls.clear();
    // Emitted by hand, so the test does not depend on the desktop really activating the
    // application.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(pumpUntil([&] { return world.count("guard.status") == 1; }));
    // The full list also shows that becoming active does not reload the passwords.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"login.refresh", "guard.status"}));

    // The saved-password store announces a change made on another thread.
    world.calls.clear();
    // Sent after the list is cleared, so any call made on becoming inactive would break the
    // comparison at the end.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    // Put in place before the store is used, so that forget() works on items in memory.
    ScopedKeychainValue keychain(std::make_shared<MemoryKeychainItems>());
    // The thread has ended before the event loop runs again, so the reload has to come from a
    // notice delivered to this thread later.
    std::thread([] { SavedPasswordStore::forget(*Uuid::parse("5E3B6A4C-9D8F-4A0B-9C2D-3E4F5A6B7C8D")); }).join();
    ASSERT_TRUE(pumpUntil([&] { return world.count("passwords.reload") == 1; }));
    EXPECT_EQ(world.calls, (std::vector<std::string>{"passwords.reload"}));
}

}  // namespace
}  // namespace tessarine
