/*
 * Builds real windows through the coordinator and checks their flags, sizes, key handling, saved
 * frames, layout direction and menu commands. Each test starts from its own fixture, and the
 * language test builds one per row. Where the inside of a window matters, a content factory is put
 * into the fixture's scripts before the window opens, because the factory runs on opening and
 * hands the test its widgets. Key events are sent to a child and travel up through its parents, so
 * a counter in the content shows whether the window took the key first.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>
#include <sstream>

#include "app/runtime/user_defaults_observer.h"
#include "tests/app/ui/windows/real_window_coordinator.h"

namespace tessarine::testing {
namespace {

// A content that counts the Escape presses its field passes up to it.
class EscapeCountingContent final : public QWidget {
public:
    EscapeCountingContent() : field(new QLineEdit(this)) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(field);
    }
    QLineEdit* field;
    int escapes = 0;

protected:
    // A line edit leaves Escape unhandled, so the press comes up to its parent here. The base
    // handler ignores the event, which lets it travel on to the window; without that call the
    // press would count as accepted and stop at this content.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) ++escapes;
        QWidget::keyPressEvent(event);
    }
};

void pressEscape(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string realFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowCoordinatorRealWindows, EachStyleGetsItsFlagsAndSizing) {
    RealCoordinatorFixture f;
    for (const CoordinatorWindowKind kind :
         {CoordinatorWindowKind::settings, CoordinatorWindowKind::log, CoordinatorWindowKind::storageSetup,
          CoordinatorWindowKind::newStorage, CoordinatorWindowKind::storageLibrary,
          CoordinatorWindowKind::storageProperties, CoordinatorWindowKind::mountPrompt,
          CoordinatorWindowKind::headerRestore}) {
        const WindowRequest request = catalogueRequest(kind, "Team Files");
        // The factory is called directly, and the owned handle keeps the window alive for just one
        // round of the loop.
        OwnedWindow owned = makeCoordinatedWindow(
            request, *f.coordinator, [] { return new QLabel("content"); }, *f.frames, f.defaults);
        CoordinatedWindow* window = RealCoordinatorFixture::widget(owned.get());
        ASSERT_NE(window, nullptr);
        window->show();
        const bool resizable = request.style == WindowStyle::resizable;
        const Qt::WindowFlags flags = window->windowFlags();
        const std::string title = request.title.toStdString();
        EXPECT_TRUE(flags.testFlag(Qt::Window)) << title;
        EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint)) << title;
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << title;
        EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), resizable) << title;
        EXPECT_EQ(flags.testFlag(Qt::WindowMaximizeButtonHint), resizable) << title;
        // Equal minimum and maximum sizes are how Qt fixes a window's size, so they must match for
        // the fixed styles and differ for the resizable one.
        EXPECT_EQ(window->minimumSize() == window->maximumSize(), !resizable) << title;
        // The owned handle destroys the window. With this attribute Qt would delete it on close as
        // well, leaving two owners for one object.
        EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose)) << title;
        EXPECT_EQ(window->windowTitle(), request.title);
        // A request without an autosave name has to give a window whose name is empty.
        EXPECT_EQ(window->frameAutosaveName(), request.frameAutosaveName.value_or(QString())) << title;
    }
}

TEST(WindowCoordinatorRealWindows, EscapeClosesAPropertiesWindowButNotAPromptNorUnderAWindowModalChild) {
    RealCoordinatorFixture f;
    EscapeCountingContent* propertiesContent = nullptr;
    EscapeCountingContent* promptContent = nullptr;
    // The factory fills the outer pointer while it returns the widget, so propertiesContent stays
    // null until the properties window is shown; promptContent works the same way.
    f.scripts.propertiesContent = [&](MountedStoragePropertiesModel&) -> QWidget* {
        return propertiesContent = new EscapeCountingContent;
    };
    f.scripts.promptContent = [&](MountPromptModel&) -> QWidget* { return promptContent = new EscapeCountingContent; };
    const MountedVolume volume = mountedVolume("Team Files", "/srv/storages/Other.tvc", "/media/u/Team Files");
    f.coordinator->showStorageProperties(volume);
    CoordinatedWindow* properties = RealCoordinatorFixture::widget(f.coordinator->propertiesWindow(volume.id));
    ASSERT_NE(properties, nullptr);
    ASSERT_NE(propertiesContent, nullptr);
    f.open();
    CoordinatorFixture::settle();
    CoordinatedWindow* prompt = f.promptWidget();
    ASSERT_NE(prompt, nullptr);

    // The count of 1 shows that the prompt lets Escape reach its content, and the window is still
    // there afterwards.
    pressEscape(promptContent->field);
    EXPECT_EQ(promptContent->escapes, 1) << "the prompt's own content decides what Escape does";
    EXPECT_EQ(f.promptWidget(), prompt);
    EXPECT_TRUE(prompt->isVisible());

    // A sheet of the properties window keeps Escape for itself.
    auto* sheet = new QDialog(properties);
    // sendEvent goes straight to the field and does not pass through Qt's blocking of input to a
    // window under a modal child. So it is the window's own handling that must leave Escape alone
    // while the sheet is up.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    pressEscape(propertiesContent->field);
    EXPECT_EQ(propertiesContent->escapes, 1);
    EXPECT_NE(f.coordinator->propertiesWindow(volume.id), nullptr);
    EXPECT_TRUE(properties->isVisible());
    // With the sheet still showing, the plain Escape further down would be left alone too and the
    // window would not close.
    sheet->hide();

    // Escape with Ctrl is not the window's.
    QKeyEvent withControl(QEvent::KeyPress, Qt::Key_Escape, Qt::ControlModifier);
    // The content counts Escape whatever the modifiers, so this press raises its count from 1 to
    // 2.
    QApplication::sendEvent(propertiesContent->field, &withControl);
    EXPECT_NE(f.coordinator->propertiesWindow(volume.id), nullptr);

    // The count stays at the 2 reached with Ctrl held: a plain Escape is taken by the window and
    // no longer gets to the content.
    pressEscape(propertiesContent->field);
    EXPECT_EQ(propertiesContent->escapes, 2) << "taken before the content sees it";
    EXPECT_EQ(f.coordinator->propertiesWindow(volume.id), nullptr);
    EXPECT_FALSE(properties->isVisible());
    EXPECT_EQ(f.promptWidget(), prompt) << "the prompt stays";
}

TEST(WindowCoordinatorRealWindows, ReturnOnACheckBoxPressesTheDefaultButton) {
    RealCoordinatorFixture f;
    QCheckBox* toggle = nullptr;
    QPushButton* mount = nullptr;
    int mounts = 0;
    f.scripts.promptContent = [&](MountPromptModel&) -> QWidget* {
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        toggle = new QCheckBox(QStringLiteral("Mount as read-only"), content);
        // Cancel is added before the default button, so code that pressed the first button it
        // found would leave mounts at 0.
        auto* other = new QPushButton(QStringLiteral("Cancel"), content);
        mount = new QPushButton(QStringLiteral("Mount"), content);
        mount->setDefault(true);
        QObject::connect(mount, &QPushButton::clicked, [&mounts] { ++mounts; });
        layout->addWidget(toggle);
        layout->addWidget(other);
        layout->addWidget(mount);
        return content;
    };
    f.open();
    CoordinatorFixture::settle();
    ASSERT_NE(toggle, nullptr);
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Enter on the keypad arrives as its own key with the keypad modifier, so a handler that
        // compared only with Return and no modifier would miss it. One press of each key makes 2.
        QKeyEvent press(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QApplication::sendEvent(toggle, &press);
    }
    EXPECT_EQ(mounts, 2);
    EXPECT_FALSE(toggle->isChecked()) << "Return does not toggle";
    // A disabled default button is not pressed.
    mount->setEnabled(false);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(toggle, &press);
    EXPECT_EQ(mounts, 2);
}

TEST(WindowCoordinatorRealWindows, TheLogWindowsFrameComesBackAndMovingItChangesNoSetting) {
    RealCoordinatorFixture f;
    f.defaults.set("Existing", std::string("value"));
    // The observer starts after the first value is written, so that value belongs to its starting
    // state and must not appear among the changes.
    UserDefaultsObserver observer(f.settingsFile);
    std::vector<std::string> changes;
    QObject::connect(&observer, &UserDefaultsObserver::changed,
                     [&](const QString& key) { changes.push_back(key.toStdString()); });

    f.coordinator->showLog();
    CoordinatedWindow* log = RealCoordinatorFixture::widget(f.coordinator->logWindow());
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return log->isVisible(); }));
    const QRect moved(131, 87, 612, 418);
    // The window system may apply a new geometry later, so the test waits until the widget reports
    // it before it looks for the saved frame.
    log->setGeometry(moved);
    ASSERT_TRUE(pumpUntil([&] { return log->geometry() == moved; })) << log->geometry().x();
    ASSERT_TRUE(pumpUntil([&] { return f.frames->frame("LogWindow").has_value(); }));
    EXPECT_EQ(f.frames->path(), f.config.file("window-frames.json"));
    // The frame has a file of its own. Kept among the settings, it would make each move of the
    // window look like a changed setting to the observer.
    EXPECT_EQ(realFileText(f.settingsFile).find("LogWindow"), std::string::npos);

    // A write to the settings themselves is seen: only it.
    f.defaults.set("Probe", true);
    // This write also serves as a marker: had the move changed a setting, its key would stand in
    // the list beside Probe and the exact comparison would fail.
    ASSERT_TRUE(pumpUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<std::string>{"Probe"});

    log->close();
    EXPECT_EQ(f.coordinator->logWindow(), nullptr);
    // The log window shown next is a new widget, so its geometry has to come from the stored frame
    // and not from the one just closed.
    f.rebuild();
    f.coordinator->showLog();
    CoordinatedWindow* again = RealCoordinatorFixture::widget(f.coordinator->logWindow());
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, log);
    EXPECT_TRUE(again->restoredFrame());
    ASSERT_TRUE(pumpUntil([&] { return again->isVisible(); }));
    // restoredFrame() is known at once, while the geometry can settle only after the window is
    // shown, hence the wait.
    EXPECT_TRUE(pumpUntil([&] { return again->geometry() == moved; }))
        << again->geometry().x() << "," << again->geometry().y() << " " << again->geometry().width() << "x"
        << again->geometry().height();
}

TEST(WindowCoordinatorRealWindows, ARightToLeftFirstLanguageLaysWindowsOutRightToLeft) {
    struct Row {
        QLocale locale;
        Qt::LayoutDirection direction;
    };
    const std::vector<Row> rows = {
        {QLocale(QLocale::Arabic, QLocale::Egypt), Qt::RightToLeft},
        {QLocale(QLocale::Hebrew, QLocale::Israel), Qt::RightToLeft},
        {QLocale(QLocale::German, QLocale::Germany), Qt::LeftToRight},
    };
    for (const Row& row : rows) {
        // The locale is set before the fixture is built and, as locals go in reverse order, put
        // back only after the fixture and its windows are gone.
        ScopedDefaultLocale locale(row.locale);
        RealCoordinatorFixture f;
        QLabel* first = nullptr;
        QLabel* second = nullptr;
        f.scripts.settingsContent = [&]() -> QWidget* {
            auto* content = new QWidget;
            auto* layout = new QHBoxLayout(content);
            // A horizontal layout places its first widget on the right when it runs right to left,
            // so the order of the two labels shows the direction really used.
            layout->addWidget(first = new QLabel("first"));
            layout->addWidget(second = new QLabel("second"));
            return content;
        };
        f.coordinator->showSettings();
        CoordinatedWindow* window = RealCoordinatorFixture::widget(f.coordinator->settingsWindow());
        ASSERT_NE(window, nullptr);
        const std::string name = row.locale.name().toStdString();
        EXPECT_EQ(window->layoutDirection(), row.direction) << name;
        EXPECT_EQ(window->content()->layoutDirection(), row.direction) << name;
        ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
        // One comparison serves both directions: for Arabic and Hebrew the first label must have
        // the larger x, for German it must not. The positions mean something only once the window
        // is shown and laid out.
        EXPECT_EQ(first->x() > second->x(), row.direction == Qt::RightToLeft) << name;
    }
}

TEST(WindowCoordinatorRealWindows, TheMenuCommandsOpenTheCoordinatorsWindows) {
    RealCoordinatorFixture f;
    // Triggering a disabled action does nothing, so this is settled before the test relies on the
    // command.
    ASSERT_TRUE(f.commands->settings->isEnabled());
    f.commands->settings->trigger();
    ManagedWindow* settings = f.coordinator->settingsWindow();
    ASSERT_NE(settings, nullptr);
    // The shell's targets and the coordinator must point at the same widget, or the shell would go
    // on acting on a window the coordinator does not hold.
    EXPECT_EQ(f.targets->settingsWindow.data(), RealCoordinatorFixture::widget(settings));
    f.commands->settings->trigger();
    EXPECT_EQ(f.coordinator->settingsWindow(), settings) << "one settings window";

    // A closed window is not brought back: the coordinator makes a new one.
    settings->close();
    EXPECT_EQ(f.coordinator->settingsWindow(), nullptr);
    f.commands->settings->trigger();
    ASSERT_NE(f.coordinator->settingsWindow(), nullptr);
    EXPECT_NE(f.coordinator->settingsWindow(), settings);
    EXPECT_TRUE(RealCoordinatorFixture::widget(f.coordinator->settingsWindow())->isVisible());

    f.commands->log->trigger();
    ASSERT_NE(f.coordinator->logWindow(), nullptr);
    EXPECT_EQ(RealCoordinatorFixture::widget(f.coordinator->logWindow())->windowTitle(), "Tessarine Mount Log");

    const MountedVolume volume = mountedVolume("Team Files", f.prompt.path, "/media/u/Team Files");
    // This goes through the shell's targets and is then read from the coordinator, which shows
    // that the two are joined.
    f.targets->showProperties(volume);
    EXPECT_NE(f.coordinator->propertiesWindow(volume.id), nullptr);

    EXPECT_FALSE(f.commands->changePassword->isEnabled()) << "this edition changes no storage";
    // Backing up only reads the container: this edition offers it.
    f.commands->backUpKeyBlock->trigger();
    // The command opens its file panel through the event loop, so the request is awaited before
    // its message is read.
    ASSERT_TRUE(pumpUntil([&] { return !f.prompt.panels->requests.empty(); }));
    EXPECT_EQ(f.prompt.panels->requests.back().message, "Choose a TVC container to back up its key block");
}

}  // namespace
}  // namespace tessarine::testing
