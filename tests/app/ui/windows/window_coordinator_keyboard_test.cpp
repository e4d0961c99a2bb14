/*
 * Sends key events straight to widgets under a real coordinator and checks which layer takes them:
 * the focused field, its window or the menu. The first test follows one mount from the opened
 * prompt to the finished volume, with a properties window beside it, so its steps build on each
 * other and their order matters. The second reopens three windows for each closing key and closes
 * them one after another. Results that arrive through the event loop are awaited with pumpUntil
 * before they are compared.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPointer>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>

#include "app/records/storage_file_fingerprint.h"
#include "app/ui/dialogs/password_field.h"
#include "registry/hand_over_services.h"
#include "tests/app/ui/windows/real_window_coordinator.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

// sendEvent runs the handlers before it returns and leaves the event with the caller, so both
// events can live on the stack. The release goes to the same widget even when the press closed its
// window, so the target must still exist then.
void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

TEST(WindowCoordinatorKeyboard, ThePromptAndThePropertiesWindowTakeTheirKeysAndTheMenusKeysWorkInBoth) {
    // This edition's route hands the reader the storage file itself: a real
    // file, its fingerprint, a lease that protects it, and the hand-over
    // record in a keychain of the test's own.
    TemporaryFolder storages;
    const std::string path = storages.file("Team Files.tvc");
    {
        // The inner scope closes the stream, which flushes the bytes to disk before the
        // fingerprint reads the file.
        std::ofstream file(path, std::ios::binary);
        // The cast keeps the low byte: i = 20 gives 260, stored as 4. As 13 is odd, 256 bytes in a
        // row hold each value once, and the file repeats that run 32 times.
        for (int i = 0; i < 8192; ++i) file.put(static_cast<char>(i * 13));
    }
    // The fingerprint refuses the main thread in this edition.
    const Uuid fingerprint =
        std::async(std::launch::async, [&] { return StorageFileFingerprint(path).identifier(); }).get();
    auto keychainItems = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(keychainItems);
    RealCoordinatorFixture f(path);
    // The scripted identifier has to equal the real file's fingerprint, since the keychain check
    // near the end expects that text as the account name.
    f.prompt.fake.identifier.setDefaultValue(fingerprint);
    f.prompt.fake.guardReserve.setDefault([](std::string) {
        StorageGuardMountLease lease = testLease();
        lease.readerProtected = true;
        return std::optional<StorageGuardMountLease>(lease);
    });
    const MountedVolume volume = mountedVolume("Archive", "/srv/storages/Archive.tvc", "/media/u/Archive");
    f.prompt.manager->appendVolume(volume);
    f.coordinator->showStorageProperties(volume);
    CoordinatedWindow* properties = RealCoordinatorFixture::widget(f.coordinator->propertiesWindow(volume.id));
    ASSERT_NE(properties, nullptr);

    f.open();
    CoordinatorFixture::settle();
    CoordinatedWindow* prompt = f.promptWidget();
    ASSERT_NE(prompt, nullptr);
    // A QPointer turns null when its widget is deleted, so the last check can tell a deleted
    // prompt from a hidden one without touching freed memory.
    const QPointer<CoordinatedWindow> shownPrompt(prompt);
    auto* view = qobject_cast<MountPromptView*>(prompt->content());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == prompt; }));
    EXPECT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == &view->passwordField(); }))
        << "the password field has the keyboard when the prompt opens";

    // The menu's Ctrl+O from inside the prompt.
    pressKey(&view->passwordField(), Qt::Key_O, Qt::ControlModifier);
    // The panel is asked for through the event loop; only after this wait is there a first request
    // to read.
    ASSERT_TRUE(pumpUntil([&] { return !f.prompt.panels->requests.empty(); }));
    EXPECT_EQ(f.prompt.panels->requests[0].title, "Choose a Tessarine storage to mount");
    EXPECT_EQ(f.prompt.panels->requests[0].mode, FilePanelRequest::Mode::files);
    EXPECT_EQ(view->passwordField().text(), QString()) << "the key went to the menu, not the field";

    // Escape in the properties window closes it; the prompt stays.
    ASSERT_TRUE(RealCoordinatorFixture::activate(*properties));
    // focusWidget() is null while no child of the window has taken focus; the window itself then
    // gets the key.
    QWidget* focused = properties->focusWidget() ? properties->focusWidget() : properties;
    pressKey(focused, Qt::Key_Escape);
    EXPECT_EQ(f.coordinator->propertiesWindow(volume.id), nullptr);
    EXPECT_FALSE(properties->isVisible());
    ASSERT_EQ(f.promptWidget(), prompt);

    // Return in the prompt mounts with what was typed.
    ASSERT_TRUE(RealCoordinatorFixture::activate(*prompt));
    // A line edit inserts the event's text, so key code 0 is enough to type a character.
    for (const QChar c : QStringLiteral("typed secret"))
        pressKey(&view->passwordField(), 0, Qt::NoModifier, QString(c));
    // The model is looked up by the storage's path, not through the view, so the next check shows
    // that the typed text reached the coordinator's side.
    MountPromptModel* model = f.coordinator->prompt(AppWindowCoordinator::promptKey(f.prompt.path));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->password(), "typed secret");
    // Typing alone must not start a check of the password; with 0 here, the 1 counted later
    // belongs to the Return press.
    ASSERT_EQ(f.prompt.fake.count("verifyPassword"), 0u);
    pressKey(&view->passwordField(), Qt::Key_Return);
    // Two volumes are the Archive appended at the start and the one this prompt mounts.
    ASSERT_TRUE(pumpUntil([&] { return f.prompt.manager->volumes().size() == 2; }))
        << model->errorMessage().value_or("") << "\n"
        << f.prompt.manager->log().toStdString();
    EXPECT_EQ(f.prompt.fake.count("verifyPassword"), 1u);
    const std::vector<MountedVolume> volumes = f.prompt.manager->volumes();
    const auto mounted = std::find_if(volumes.begin(), volumes.end(),
                                      [&](const MountedVolume& shown) { return shown.containerPath == path; });
    ASSERT_NE(mounted, volumes.end());
    EXPECT_TRUE(mounted->readOnly) << "this edition mounts read-only";
    EXPECT_EQ(keychainItems->accounts(handover::kReaderFileSourceService),
              std::vector<std::string>{fingerprint.text()});
    // The mounted prompt finishes and its window goes.
    EXPECT_TRUE(pumpUntil([&] { return f.coordinator->promptCount() == 0; }));
    EXPECT_TRUE(!shownPrompt || !shownPrompt->isVisible());
    EXPECT_TRUE(f.record.alerts.empty());
    EXPECT_EQ(f.record.events, std::vector<std::string>{"Storage mounted"});
}

TEST(WindowCoordinatorKeyboard, EscapeAndCtrlWCloseSettingsTheLogAndProperties) {
    RealCoordinatorFixture f;
    const MountedVolume volume = mountedVolume("Archive", "/srv/storages/Archive.tvc", "/media/u/Archive");
    f.prompt.manager->appendVolume(volume);
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{"Escape", Qt::Key_Escape, Qt::NoModifier}, {"Ctrl+W", Qt::Key_W, Qt::ControlModifier}};
    for (const auto& key : keys) {
        f.coordinator->showSettings();
        f.coordinator->showLog();
        f.coordinator->showStorageProperties(volume);
        // Each lambda asks the coordinator again, so the same call gives the window before the key
        // press and null after it.
        const std::function<ManagedWindow*()> windows[] = {[&] { return f.coordinator->settingsWindow(); },
                                                           [&] { return f.coordinator->logWindow(); },
                                                           [&] { return f.coordinator->propertiesWindow(volume.id); }};
        for (const auto& window : windows) {
            QPointer<CoordinatedWindow> shown(RealCoordinatorFixture::widget(window()));
            ASSERT_NE(shown, nullptr);
            shown->raise();
            shown->content()->setFocus();
            pressKey(shown->focusWidget() ? shown->focusWidget() : shown.data(), key.key, key.modifiers);
            EXPECT_EQ(window(), nullptr) << key.name << " closes " << shown->windowTitle().toStdString();
            EXPECT_TRUE(!shown || !shown->isVisible());
        }
    }
}

}  // namespace
}  // namespace tessarine::testing
