#include <gtest/gtest.h>

#include <QKeyEvent>

#include "app/ui/dialogs/password_field.h"
#include "tests/app/ui/windows/real_window_coordinator.h"

namespace tessarine::testing {
namespace {

void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

TEST(WindowCoordinatorKeyboard, ThePromptAndThePropertiesWindowTakeTheirKeysAndTheMenusKeysWorkInBoth) {
    RealCoordinatorFixture f;
    const MountedVolume volume = mountedVolume("Archive", "/srv/storages/Archive.tvc", "/media/u/Archive");
    f.prompt.manager->appendVolume(volume);
    f.coordinator->showStorageProperties(volume);
    CoordinatedWindow* properties = RealCoordinatorFixture::widget(f.coordinator->propertiesWindow(volume.id));
    ASSERT_NE(properties, nullptr);

    f.open();
    CoordinatorFixture::settle();
    CoordinatedWindow* prompt = f.promptWidget();
    ASSERT_NE(prompt, nullptr);
    auto* view = qobject_cast<MountPromptView*>(prompt->content());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == prompt; }));
    EXPECT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == &view->passwordField(); }))
        << "the password field has the keyboard when the prompt opens";

    // The menu's Ctrl+O from inside the prompt.
    pressKey(&view->passwordField(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(pumpUntil([&] { return !f.prompt.panels->requests.empty(); }));
    EXPECT_EQ(f.prompt.panels->requests[0].title, "Choose a Tessarine storage to mount");
    EXPECT_EQ(f.prompt.panels->requests[0].mode, FilePanelRequest::Mode::files);
    EXPECT_EQ(view->passwordField().text(), QString()) << "the key went to the menu, not the field";

    // Escape in the properties window closes it; the prompt stays.
    ASSERT_TRUE(RealCoordinatorFixture::activate(*properties));
    QWidget* focused = properties->focusWidget() ? properties->focusWidget() : properties;
    pressKey(focused, Qt::Key_Escape);
    EXPECT_EQ(f.coordinator->propertiesWindow(volume.id), nullptr);
    EXPECT_FALSE(properties->isVisible());
    ASSERT_EQ(f.promptWidget(), prompt);

    // Return in the prompt mounts with what was typed.
    ASSERT_TRUE(RealCoordinatorFixture::activate(*prompt));
    for (const QChar c : QStringLiteral("typed secret"))
        pressKey(&view->passwordField(), 0, Qt::NoModifier, QString(c));
    MountPromptModel* model = f.coordinator->prompt(AppWindowCoordinator::promptKey(f.prompt.path));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->password(), "typed secret");
    // The fake system goes no further than the password check; the real
    // mount is the end-to-end test's.
    ASSERT_EQ(f.prompt.fake.count("verifyPassword"), 0u);
    pressKey(&view->passwordField(), Qt::Key_Return);
    EXPECT_TRUE(pumpUntil([&] { return f.prompt.fake.count("verifyPassword") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return !model->isMounting(); }));
}

}  // namespace
}  // namespace tessarine::testing
