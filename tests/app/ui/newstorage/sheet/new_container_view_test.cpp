/*
 * Drives the New Storage sheet as a user would, with key presses and clicks, and compares what the
 * widgets show with what the model holds. Each test builds a NewStorageSheet, which joins a
 * recording model, scripted file panels and a real window, and returns once the metadata has
 * loaded. Free helpers find widgets by text, accessible name or placeholder. Results that arrive
 * through the event loop are awaited by pumping it, and a creation can be held open to look at the
 * sheet while it works.
 */
#include "app/ui/newstorage/new_container_view.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>

#include "app/ui/dialogs/key_files_editor.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/newstorage/whole_percent_text.h"
#include "base/errors/platform_error.h"
#include "tests/app/ui/newstorage/new_storage_test_support.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using testing::RecordingNewStorage;

// Asks whether the widget is shown within its window, whatever the state of the window itself.
// Null counts as not shown, so the result of a failed lookup can be passed straight in.
bool sheetShows(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

// Returns the first widget with exactly this text, hidden ones included, or null. Several buttons
// read "Generate", so a caller who means a particular one should look it up by accessible name.
template <class Widget>
Widget* sheetChild(const QWidget& view, const QString& text) {
    for (Widget* widget : view.findChildren<Widget*>()) {
        if (widget->text() == text) return widget;
    }
    return nullptr;
}

// Skips hidden widgets, so a null result means that the control is either absent or not shown. The
// tests use that to check that a row is gone.
QWidget* named(const QWidget& view, const QString& name) {
    for (QWidget* widget : view.findChildren<QWidget*>()) {
        if (widget->accessibleName() == name && sheetShows(widget)) return widget;
    }
    return nullptr;
}

// Judges only the first label with this exact text, so it suits messages that a single label
// carries.
bool textShown(const QWidget& view, const QString& text) {
    const QLabel* label = sheetChild<QLabel>(view, text);
    return sheetShows(label);
}

// The metadata the sheet's pickers are checked against.
TVCStorageCreationMetadata sheetMetadata() {
    using M = TVCStorageCreationMode;
    TVCStorageCreationMetadata metadata;
    // RC6 comes with CBC alone and is the entry the picker test expects to find disabled. The 64
    // beside Whirlpool agrees with the 128 hexadecimal digits expected of a salt, two for each
    // byte.
    metadata.algorithms = {{240, "AES", {M::cbc, M::lrw, M::xts}},
                           {176, "Blowfish-448", {M::cbc, M::lrw, M::xts}},
                           {230, "RC6", {M::cbc}}};
    metadata.hashes = {{129, "Whirlpool", 64}};
    return metadata;
}

// A sheet over a recording model, shown as a window of its own.
struct NewStorageSheet {
    // Setup checks are EXPECT because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor. The metadata is set before the model and the view exist, so a load
    // started by either finds it.
    explicit NewStorageSheet(StorageCreationType kind = StorageCreationType::container) {
        recording.metadata = sheetMetadata();
        model = recording.model(kind).release();
        view = std::make_unique<NewContainerView>(model, recording.panels);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->activateWindow();
        // Keyboard focus needs an active window; without this wait, setFocus would not make a
        // field the application's focus widget.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        EXPECT_TRUE(testing::pumpEventsUntil([this] { return model->creationMetadata().has_value(); }));
        // The value and the loading flag are awaited separately, so a test starts only when both
        // have settled.
        EXPECT_TRUE(testing::pumpEventsUntil([this] { return !model->isLoadingMetadata(); }));
    }
    // The field of a row as it is shown now.
    QLineEdit* field(const char* placeholder) const {
        for (QLineEdit* edit : view->findChildren<QLineEdit*>()) {
            // The placeholder stays the key after text has been typed. The visibility check passes
            // over a hidden edit with the same placeholder, so look the field up again after an
            // action that may change the row.
            if (edit->placeholderText() == placeholder && sheetShows(edit)) return edit;
        }
        return nullptr;
    }
    // Adds to what the field already holds, since setFocus selects nothing: typing "a", "bcdefg"
    // and "h" in turn gives "abcdefgh".
    void type(QLineEdit* into, const QString& text) {
        into->setFocus();
        QTest::keyClicks(into, text);
    }
    // Deletes by key rather than with setText, because QLineEdit emits textEdited only for changes
    // made by the user.
    void clearField(QLineEdit* from) {
        from->setFocus();
        from->selectAll();
        QTest::keyClick(from, Qt::Key_Backspace);
    }
    // Both controls are toggles, so this works once on a fresh sheet and a second call would undo
    // it. The disclosure goes first because a hidden check box cannot take the focus.
    void openAdvanced() {
        auto* disclosure = sheetChild<QToolButton>(*view, "Advanced protection");
        disclosure->setFocus();
        QTest::keyClick(disclosure, Qt::Key_Space);
        QCheckBox* custom = sheetChild<QCheckBox>(*view, "Use custom protection settings");
        custom->setFocus();
        QTest::keyClick(custom, Qt::Key_Space);
    }
    // The window as it is once every pending layout has run.
    QImage screenshot(const std::string& name) {
        // Layout requests are posted events; delivering them first keeps stale geometry out of the
        // picture.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return testing::saveWindowScreenshot(*view, name);
    }
    // Expects empty password fields, since type() appends. The 13 characters clear the minimum of
    // 8, and the destination is set on the model without opening a panel.
    void makeReady() {
        model->setDestination(StorageURL::fileURL(recording.folder.file("New Storage.tvc")));
        type(field("Password"), "correct horse");
        type(field("Verify password"), "correct horse");
    }

    // Declared before the view and so destroyed after it: the view is gone before the recording
    // whose panels it was given.
    RecordingNewStorage recording;
    NewContainerModel* model = nullptr;
    std::unique_ptr<NewContainerView> view;
};

TEST(NewContainerSheet, AnArchiveShowsNoneOfTheContainersParts) {
    NewStorageSheet sheet(StorageCreationType::archive);
    // 512 characters are one more than a container accepts, so the missing message below shows
    // that the limit is not applied to archives.
    sheet.type(sheet.field("Password"), std::string(512, 'a').c_str());
    for (const char* hidden : {"Size", "File system", "Advanced protection"})
        EXPECT_EQ(named(*sheet.view, hidden), nullptr) << hidden;
    EXPECT_FALSE(textShown(*sheet.view, "The password is too long for this container format."));
    EXPECT_FALSE(textShown(*sheet.view,
                           "If you plan to create a hidden volume, put all intended files in the main "
                           "volume first. Later writes to the main volume can overwrite hidden data."));
    for (const char* shown : {"Password", "Verify password", "Show passwords", "Add to Saved Storages", "Create"})
        EXPECT_NE(named(*sheet.view, shown), nullptr) << shown;
    sheet.clearField(sheet.field("Password"));
    sheet.type(sheet.field("Password"), "Ab3$kq9!Zr");
    const QImage shot = sheet.screenshot("new-storage-archive");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));
}

TEST(NewContainerSheet, PasswordMessagesFollowWhatIsTyped) {
    NewStorageSheet sheet;
    const QString tooShort = "Password must contain at least 8 characters.";
    const QString easy = "This password is easy to guess. Use a longer, less predictable password.";
    const QString tooLong = "The password is too long for this container format.";
    EXPECT_FALSE(sheetShows(named(*sheet.view, "Strength")));

    sheet.type(sheet.field("Password"), "a");
    EXPECT_TRUE(sheetShows(named(*sheet.view, "Strength")));
    // The field now holds "abcdefg", seven characters. Only the length message may show; the
    // eighth character replaces it with the one about guessing.
    sheet.type(sheet.field("Password"), "bcdefg");
    EXPECT_TRUE(textShown(*sheet.view, tooShort));
    EXPECT_FALSE(textShown(*sheet.view, easy));
    sheet.type(sheet.field("Password"), "h");
    EXPECT_FALSE(textShown(*sheet.view, tooShort));
    EXPECT_TRUE(textShown(*sheet.view, easy));
    EXPECT_TRUE(textShown(*sheet.view, "Weak"));

    sheet.clearField(sheet.field("Password"));
    EXPECT_FALSE(sheetShows(named(*sheet.view, "Strength")));
    EXPECT_FALSE(textShown(*sheet.view, easy));
    // 511 is the longest password a container takes, and the single x typed next crosses the
    // limit.
    sheet.type(sheet.field("Password"), std::string(511, 'x').c_str());
    EXPECT_FALSE(textShown(*sheet.view, tooLong));
    sheet.type(sheet.field("Password"), "x");
    EXPECT_TRUE(textShown(*sheet.view, tooLong));
    EXPECT_FALSE(sheet.view->createButton()->isEnabled());
}

TEST(NewContainerSheet, GenerateFillsBothFieldsInClearAndRatesThemStrong) {
    NewStorageSheet sheet;
    ASSERT_NE(sheet.field("Password"), nullptr);
    EXPECT_EQ(sheet.field("Password")->echoMode(), QLineEdit::Password);
    // The generated password must replace this text. Had it been appended, the field would hold 29
    // characters instead of 24.
    sheet.type(sheet.field("Password"), "typed");
    sheetChild<QPushButton>(*sheet.view, "Generate")->click();
    // Looked up again after the click, because generating also changes how the two rows are shown.
    QLineEdit* password = sheet.field("Password");
    QLineEdit* verify = sheet.field("Verify password");
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(verify->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(password->text().size(), 24);
    EXPECT_EQ(password->text(), verify->text());
    EXPECT_EQ(password->text().toStdString(), sheet.model->password());
    EXPECT_TRUE(sheetChild<QCheckBox>(*sheet.view, "Show passwords")->isChecked());
    EXPECT_TRUE(textShown(*sheet.view, "Strong"));

    // Hiding the text again keeps it.
    QTest::keyClick(sheetChild<QCheckBox>(*sheet.view, "Show passwords"), Qt::Key_Space);
    EXPECT_EQ(sheet.field("Password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.field("Password")->text().toStdString(), sheet.model->password());
    EXPECT_EQ(sheet.model->password().size(), 24u);
}

TEST(NewContainerSheet, ThePickersOfferOnlyUsablePairs) {
    NewStorageSheet sheet;
    sheet.openAdvanced();
    auto* algorithm = qobject_cast<QComboBox*>(named(*sheet.view, "Encryption algorithm"));
    auto* mode = qobject_cast<QComboBox*>(named(*sheet.view, "Encryption mode"));
    ASSERT_NE(algorithm, nullptr);
    ASSERT_NE(mode, nullptr);
    auto enabledEntries = [](QComboBox* picker) {
        std::vector<std::pair<std::string, bool>> entries;
        // The cast relies on the picker keeping QComboBox's default model, which is a
        // QStandardItemModel.
        auto* items = static_cast<QStandardItemModel*>(picker->model());
        for (int i = 0; i < picker->count(); ++i)
            entries.emplace_back(picker->itemText(i).toStdString(), items->item(i)->isEnabled());
        return entries;
    };
    using Entries = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(enabledEntries(algorithm), (Entries{{"AES", true}, {"Blowfish-448", true}, {"RC6", false}}));
    EXPECT_EQ(enabledEntries(mode), (Entries{{"CBC", true}, {"LRW", true}, {"XTS", true}}));
    EXPECT_EQ(mode->currentText(), "XTS");

    // The keyboard walks past the disabled entry and chooses Blowfish.
    algorithm->setFocus();
    QTest::keyClick(algorithm, Qt::Key_Down);
    EXPECT_EQ(sheet.model->algorithmID(), 176u);
    // XTS was selected for AES. It is defined for ciphers with 128-bit blocks and Blowfish has
    // 64-bit ones, so the mode moves to CBC and XTS is disabled, although the metadata lists it
    // for Blowfish.
    EXPECT_EQ(sheet.model->mode(), TVCStorageCreationMode::cbc);
    EXPECT_EQ(mode->currentText(), "CBC");
    EXPECT_EQ(enabledEntries(mode), (Entries{{"CBC", true}, {"LRW", true}, {"XTS", false}}));
    // Only the disabled RC6 lies further down, so the selection must stay on Blowfish.
    QTest::keyClick(algorithm, Qt::Key_Down);
    EXPECT_EQ(sheet.model->algorithmID(), 176u);

    QLineEdit* iterations = sheet.field("16384");
    ASSERT_NE(iterations, nullptr);
    sheet.clearField(iterations);
    // A value other than the default, so that the return to 16384 after Encrypt header is switched
    // on can be seen.
    sheet.type(iterations, "1000");
    EXPECT_EQ(sheet.model->iterations(), "1000");
    QTest::keyClick(sheetChild<QCheckBox>(*sheet.view, "Encrypt header"), Qt::Key_Space);
    EXPECT_TRUE(sheet.model->encryptHeader());
    EXPECT_EQ(iterations->text(), "16384");
    EXPECT_EQ(sheet.field("Hexadecimal bytes")->text().size(), 128);

    sheet.makeReady();
    // makeReady leaves the size alone, so it is set here before Create is expected to be enabled.
    sheet.model->setSizeMB(64);
    EXPECT_TRUE(sheet.view->createButton()->isEnabled());
    const QImage shot = sheet.screenshot("new-storage-container-advanced");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));

    // Every refusal of the model is the red line, and Create waits for it.
    sheet.clearField(sheet.field("Hexadecimal bytes"));
    EXPECT_TRUE(textShown(*sheet.view, "Generate a salt or enter the required number of hexadecimal bytes."));
    EXPECT_FALSE(sheet.view->createButton()->isEnabled());
    // This is the first button with that text, the password's. The salt's button reads the same
    // and is therefore found by its accessible name.
    sheetChild<QPushButton>(*sheet.view, "Generate")->click();
    QPushButton* generateSalt = qobject_cast<QPushButton*>(named(*sheet.view, "Generate salt"));
    generateSalt->click();
    // The salt is waited for with the event loop running, not read straight after the click.
    EXPECT_TRUE(testing::pumpEventsUntil([&] { return !sheet.model->saltHex().empty(); }));
    EXPECT_FALSE(textShown(*sheet.view, "Generate a salt or enter the required number of hexadecimal bytes."));
}

TEST(NewContainerSheet, KeyFilesAndACertificateComeThroughThePanels) {
    NewStorageSheet sheet;
    sheet.openAdvanced();
    std::vector<std::string> files;
    for (const char* name : {"one.key", "two.key", "cert.der"}) {
        files.push_back(sheet.recording.folder.file(name));
        // The temporary stream closes at the end of the statement, so the contents are on disk
        // before the editor reads the file.
        std::ofstream(files.back()) << name;
    }
    QPushButton* keys = sheetChild<QPushButton>(*sheet.view, "Key Files (0)…");
    ASSERT_NE(keys, nullptr);
    // Panel answers are queued ahead of the action that asks for them. This one is used by
    // addFiles(), not by the click that opens the editor.
    sheet.recording.panels->answers.push_back({files[0], files[1]});
    keys->click();
    auto* editor = qobject_cast<KeyFilesEditor*>(sheet.view->keyFilesEditor());
    ASSERT_NE(editor, nullptr);
    editor->addFiles();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !editor->processing() && editor->selected().size() == 2; }));
    editor->confirm();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !sheet.model->isChoosingKeyFiles(); }));
    // The pointer from the first lookup is kept because the button's text is its counter:
    // searching for "Key Files (0)…" would now find nothing.
    EXPECT_EQ(keys->text(), "Key Files (2)…");
    EXPECT_TRUE(textShown(*sheet.view, "Keep these key files unchanged. They are required to open this storage."));
    EXPECT_EQ(named(*sheet.view, "Remove public certificate"), nullptr);

    sheet.recording.panels->answers.push_back({files[2]});
    sheetChild<QPushButton>(*sheet.view, "Public Certificate (DER)…")->click();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return sheet.model->publicCertificate().has_value(); }));
    EXPECT_TRUE(textShown(*sheet.view, "cert.der"));
    // With a certificate as well, the advice about key files changes, since they then guard only
    // one of two ways in. Removing the certificate must bring the first text back.
    EXPECT_TRUE(textShown(*sheet.view,
                          "These key files are required for password-based access. The certificate "
                          "provides a separate way to open the volume."));
    auto* remove = qobject_cast<QPushButton*>(named(*sheet.view, "Remove public certificate"));
    ASSERT_NE(remove, nullptr);
    remove->click();
    EXPECT_FALSE(sheet.model->publicCertificate().has_value());
    EXPECT_EQ(named(*sheet.view, "Remove public certificate"), nullptr);
    EXPECT_TRUE(textShown(*sheet.view, "Keep these key files unchanged. They are required to open this storage."));
}

TEST(NewContainerSheet, ProgressReadsAsAWholePercentageOfTheLocale) {
    EXPECT_EQ(wholePercentText(0.416, "en_US"), "42%");
    // French and German put a no-break space before the sign (narrow in
    // newer CLDR data, plain in older).
    const std::set<std::string> french = {"42\u202F%", "42\u00A0%"};
    EXPECT_TRUE(french.count(wholePercentText(0.416, "fr_FR"))) << wholePercentText(0.416, "fr_FR");
    EXPECT_EQ(wholePercentText(0.0, "en_US"), "0%");
    // 99.9 rounds up, so the text can read 100% slightly before the work is complete.
    EXPECT_EQ(wholePercentText(0.999, "en_US"), "100%");
    EXPECT_TRUE(std::set<std::string>({"100\u202F%", "100\u00A0%"}).count(wholePercentText(0.999, "de_DE")));

    NewStorageSheet sheet;
    sheet.makeReady();
    // Must be set before Return starts the creation, which then stays unfinished until
    // hold.release().
    sheet.recording.holdCreation = true;
    QTest::keyClick(sheet.field("Verify password"), Qt::Key_Return);
    ASSERT_TRUE(sheet.model->isWorking());
    // A default-constructed QLocale copies the current default, which is put back below because it
    // applies to the whole process.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Flipping this value gives the view a model change to redraw for, now that the default locale
    // is different. The same is done for French below.
    sheet.model->setShowAdvancedProtection(!sheet.model->showAdvancedProtection());
    EXPECT_TRUE(textShown(*sheet.view, "Creating… 0%"));
    EXPECT_FALSE(sheet.view->findChild<QWidget*>()->isEnabled() && sheet.field("Password")->isEnabled());
    // 416 of 1000 is a progress of 0.416, shown as 42%. It reaches the model through the event
    // loop, hence the wait.
    sheet.model->creationControl()->report(416, 1000);
    EXPECT_TRUE(testing::pumpEventsUntil([&] { return sheet.model->progress() > 0.4; }));
    EXPECT_TRUE(textShown(*sheet.view, "Creating… 42%"));
    const QImage shot = sheet.screenshot("new-storage-creating");
    EXPECT_TRUE(testing::hasMoreThanOneColour(shot));
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    sheet.model->setShowAdvancedProtection(!sheet.model->showAdvancedProtection());
    EXPECT_TRUE(textShown(*sheet.view, "Creating… " + QString::fromStdString(wholePercentText(0.416, "fr_FR"))));
    QLocale::setDefault(before);

    EXPECT_TRUE(sheet.view->cancelButton()->isEnabled());
    // While a creation runs, Escape asks it to stop and the sheet stays open in its cancelling
    // state.
    QTest::keyClick(sheet.view.get(), Qt::Key_Escape);
    EXPECT_TRUE(sheet.model->isCancelling());
    EXPECT_TRUE(textShown(*sheet.view, "Cancelling…"));
    EXPECT_FALSE(sheet.view->cancelButton()->isEnabled());
    // The held creation can end only after this, so waiting for idle any earlier would not
    // succeed.
    sheet.recording.hold.release();
    EXPECT_TRUE(RecordingNewStorage::waitUntilIdle(*sheet.model));
    EXPECT_EQ(sheet.recording.finished, 1);
}

TEST(NewContainerSheet, ClosingTheWindowWhileCreatingAsksTheCreationToStop) {
    NewStorageSheet sheet;
    sheet.makeReady();
    sheet.recording.holdCreation = true;
    sheet.view->createButton()->click();
    ASSERT_TRUE(sheet.model->isWorking());
    // Taken before the window closes, so the control can still be examined whatever the model does
    // with its own reference.
    std::shared_ptr<StorageCreationControl> control = sheet.model->creationControl();
    sheet.view->close();
    EXPECT_TRUE(sheet.model->isCancelling());
    EXPECT_TRUE(control->isCancelled());
    sheet.recording.hold.release();
    EXPECT_TRUE(RecordingNewStorage::waitUntilIdle(*sheet.model));
}

TEST(NewContainerSheet, ClosingAnIdleWindowLeavesTheModelAlone) {
    NewStorageSheet sheet;
    sheet.view->close();
    // Closing an idle window is not reported as finished, unlike Escape on an idle sheet, which
    // the keyboard test counts.
    EXPECT_EQ(sheet.recording.finished, 0);
}

TEST(NewContainerSheet, AnExistingFileOffersAnotherName) {
    NewStorageSheet sheet;
    MiddleElidedLabel* location = nullptr;
    for (QWidget* widget : sheet.view->findChildren<QWidget*>())
        if (auto* label = dynamic_cast<MiddleElidedLabel*>(widget)) location = label;
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->text(), "Not chosen");
    EXPECT_EQ(location->palette().color(QPalette::WindowText), location->palette().color(QPalette::PlaceholderText));
    sheet.makeReady();
    EXPECT_EQ(location->text().toStdString(), sheet.recording.folder.file("New Storage.tvc"));
    // EEXIST is the failure that makes the sheet offer another name beside its message.
    sheet.recording.creationFailure = std::make_exception_ptr(PlatformError::posix(EEXIST));
    sheet.view->createButton()->click();
    ASSERT_TRUE(RecordingNewStorage::waitUntilIdle(*sheet.model));
    const QString message = "A file with this name already exists. Choose another name, then click Create again.";
    EXPECT_TRUE(textShown(*sheet.view, message));
    QPushButton* another = sheetChild<QPushButton>(*sheet.view, "Choose Another Name…");
    ASSERT_TRUE(sheetShows(another));
    // Both positions are mapped to the view, since y() alone is relative to each widget's parent.
    // The button must sit below the message.
    EXPECT_GT(another->mapTo(sheet.view.get(), QPoint()).y(),
              sheetChild<QLabel>(*sheet.view, message)->mapTo(sheet.view.get(), QPoint()).y());
    EXPECT_FALSE(sheet.view->createButton()->isEnabled());

    sheet.recording.panels->answers.push_back({sheet.recording.folder.file("Other.tvc")});
    another->click();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !sheet.model->needsAnotherName(); }));
    // The panel was offered the old name with a 2 added, while its scripted answer is Other.tvc;
    // the two are independent.
    EXPECT_EQ(sheet.recording.panels->requests.back().fileName, "New Storage 2.tvc");
    EXPECT_FALSE(sheetShows(another));
    EXPECT_FALSE(textShown(*sheet.view, message));
    EXPECT_TRUE(sheet.view->createButton()->isEnabled());
}

// The objects of the accessibility tree under `root`.
void collectAccessibleObjects(QAccessibleInterface* root, std::set<QObject*>& objects) {
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        // Qt may return null for a child. An interface without a QObject adds a null entry to the
        // set, which the qobject_cast in the caller turns away.
        if (!child) continue;
        objects.insert(child->object());
        collectAccessibleObjects(child, objects);
    }
}

TEST(NewContainerSheet, TheKeyboardWalksEveryNamedControlInFormOrder) {
    NewStorageSheet sheet;
    // Every optional row is opened through the model, so that the walk passes all of them.
    sheet.model->setShowAdvancedProtection(true);
    sheet.model->setUseCustomProtection(true);
    sheetChild<QPushButton>(*sheet.view, "Choose…")->setFocus();
    std::vector<std::string> reached;
    // The walk normally ends when the first name comes round again. The limit of 40, well above
    // the 22 names expected, stops it if the focus never returns.
    for (int i = 0; i < 40; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        const std::string name = focused->accessibleName().toStdString();
        EXPECT_FALSE(name.empty()) << focused->metaObject()->className();
        if (!reached.empty() && name == reached.front()) break;
        reached.push_back(name);
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    // Create is not in the list: nothing has been filled in yet, and Tab passes over disabled
    // buttons.
    EXPECT_EQ(reached, (std::vector<std::string>{"Choose location",
                                                 "Size",
                                                 "Size stepper",
                                                 "File system",
                                                 "Password",
                                                 "Generate password",
                                                 "Verify password",
                                                 "Show passwords",
                                                 "Advanced protection",
                                                 "Use custom protection settings",
                                                 "Encryption algorithm",
                                                 "Encryption mode",
                                                 "Hash algorithm",
                                                 "Iterations",
                                                 "Encrypt header",
                                                 "Description",
                                                 "Salt",
                                                 "Generate salt",
                                                 "Key Files (0)…",
                                                 "Public Certificate (DER)…",
                                                 "Add to Saved Storages",
                                                 "Cancel"}));

    // The Verify row keeps the width of a Generate that is no control: the
    // accessibility tree holds the password's and the salt's only.
    std::set<QObject*> objects;
    collectAccessibleObjects(QAccessible::queryAccessibleInterface(sheet.view.get()), objects);
    std::vector<std::string> generates;
    for (QObject* object : objects) {
        auto* button = qobject_cast<QPushButton*>(object);
        if (button && button->text() == "Generate") generates.push_back(button->accessibleName().toStdString());
    }
    // The set is ordered by address, which varies between runs, so the names are sorted before
    // they are compared.
    std::sort(generates.begin(), generates.end());
    EXPECT_EQ(generates, (std::vector<std::string>{"Generate password", "Generate salt"}));
    EXPECT_EQ(sheet.field("Password")->width(), sheet.field("Verify password")->width());

    // Return creates only while the model can.
    QTest::keyClick(sheet.field("Password"), Qt::Key_Return);
    EXPECT_TRUE(sheet.recording.creations.empty());
    // Custom settings are switched off again, so that the destination and the two passwords are
    // enough for Return to create.
    sheet.model->setUseCustomProtection(false);
    sheet.makeReady();
    QTest::keyClick(sheet.field("Verify password"), Qt::Key_Return);
    EXPECT_TRUE(RecordingNewStorage::waitUntilIdle(*sheet.model));
    EXPECT_EQ(sheet.recording.creations.size(), 1u);

    // Escape while idle closes the sheet.
    QTest::keyClick(sheet.view.get(), Qt::Key_Escape);
    // One finish comes from the completed creation and the second from Escape.
    EXPECT_EQ(sheet.recording.finished, 2);
}

}  // namespace
}  // namespace tessarine
