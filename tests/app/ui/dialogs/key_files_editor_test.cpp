/*
 * Exercises the key files editor on real files in a temporary folder, and the open panel through
 * Qt's own file dialog. EditorFixture scripts the answers of the file panels, starts batches and
 * pumps events until each has ended, and collects in applied the lists that confirm() hands over.
 * The tests compare the editor's list with the order in which the folder lists its files, and
 * count open descriptors before and after a batch to show that it leaves none behind.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QFileDialog>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/runtime/blocking_work.h"
#include "app/runtime/error_texts.h"
#include "app/ui/dialogs/key_files_editor.h"
#include "app/ui/dialogs/storage_file_open_panel.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// Reading the folder opens a descriptor of its own, which is counted too. Every count includes it,
// so two counts can still be compared.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The stream is a temporary, so the file is written out and closed when the statement ends.
void writeKey(const std::string& path) { std::ofstream(path) << "key material " << path; }

// Gives up after 100000 turns so that a batch that never ends cannot hang the test. The last call
// of done() tells the caller whether the condition was met or the turns ran out.
bool pumpUntilTrue(const std::function<bool()>& done) {
    for (int turn = 0; turn < 100000 && !done(); ++turn) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// The editor over a folder of key files, with the panels it is shown.
struct EditorFixture {
    EditorFixture() {
        folder = keys.file("keys");
        // Of everything made here, adding the folder should list only a.key and b.key: the hidden
        // file, the symbolic link, the subfolder and the file inside it are there to be passed
        // over.
        std::filesystem::create_directories(folder + "/sub");
        writeKey(folder + "/a.key");
        writeKey(folder + "/.hidden");
        writeKey(folder + "/sub/inner.key");
        writeKey(folder + "/b.key");
        std::filesystem::create_symlink(folder + "/a.key", folder + "/link.key");
        // What lasts once made (the pool's wake-ups, the mount table the
        // capability reads) is made before a test counts descriptors.
        QCoro::waitFor(runBlockingWork(WorkPriority::userInitiated,
                                       [path = folder + "/a.key"] { StorageKeyFileSelection::make(path); }));
        editor = std::make_unique<KeyFilesEditor>(
            std::vector<StorageKeyFileSelection>{},
            [this](std::vector<StorageKeyFileSelection> list) { applied.push_back(std::move(list)); }, panels);
    }
    // Adds through the panel of `mode` answering `chosen`, until the batch ends.
    void add(KeyFileBatch::Mode mode, std::vector<std::string> chosen) {
        // The answer has to be queued before the editor asks the panel for one.
        panels->answers.push_back(std::move(chosen));
        bool ended = false;
        // Connected before the batch starts, so that an end signalled at once is not missed.
        auto connection = QObject::connect(editor.get(), &KeyFilesEditor::batchEnded, [&] { ended = true; });
        mode == KeyFileBatch::Mode::folder ? editor->addFolder() : editor->addFiles();
        ASSERT_TRUE(pumpUntilTrue([&] { return ended; }));
        QObject::disconnect(connection);
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> urls;
        for (const StorageKeyFileSelection& selection : editor->selected()) urls.push_back(selection.url);
        return urls;
    }
    // The folder's regular, visible files in the order the folder lists them.
    std::vector<std::string> listingOrder() const {
        std::vector<std::string> order;
        // With -f, ls does not sort, so names come in the order the folder stores them, which may
        // differ from the alphabet and between file systems. It also lists hidden names and the
        // other entries, hence the filter on two names.
        std::istringstream lines(testing::run("ls -f '" + folder + "'"));
        for (std::string name; std::getline(lines, name);) {
            if (name == "a.key" || name == "b.key") order.push_back(folder + "/" + name);
        }
        return order;
    }

    testing::TemporaryFolder keys;
    std::string folder;
    std::shared_ptr<testing::ScriptedFilePanels> panels = std::make_shared<testing::ScriptedFilePanels>();
    std::vector<std::vector<StorageKeyFileSelection>> applied;
    // Declared last and so destroyed first, while the list its callback writes to, the panels and
    // the folder still exist.
    std::unique_ptr<KeyFilesEditor> editor;
};

TEST(KeyFilesEditor, AFolderAddsItsVisibleRegularFilesOnceInListingOrder) {
    EditorFixture fixture;
    // Taken after the fixture has warmed up the lasting descriptors, so any difference later comes
    // from the batches.
    const size_t descriptors = openDescriptors();
    fixture.add(KeyFileBatch::Mode::folder, {fixture.folder});
    EXPECT_EQ(fixture.listed(), fixture.listingOrder());
    EXPECT_EQ(fixture.panels->requests.at(0).title, "Select folder with key files");
    EXPECT_EQ(fixture.panels->requests.at(0).mode, FilePanelRequest::Mode::folder);
    EXPECT_FALSE(fixture.editor->errorMessage());

    // The same folder again, and a listed file under another spelling, add
    // nothing and say nothing.
    fixture.add(KeyFileBatch::Mode::folder, {fixture.folder});
    fixture.add(KeyFileBatch::Mode::files, {fixture.keys.path() + "/keys/./a.key", fixture.folder + "/sub/../b.key"});
    EXPECT_EQ(fixture.listed(), fixture.listingOrder());
    EXPECT_FALSE(fixture.editor->errorMessage());
    // Requests are kept in the order they were made, so index 2 is the third call of add().
    EXPECT_EQ(fixture.panels->requests.at(2).mode, FilePanelRequest::Mode::files);
    // The editor still holds two selections here, so an equal count also shows that a listed file
    // keeps no descriptor open.
    EXPECT_EQ(openDescriptors(), descriptors);
    fixture.editor->show();
    for (int turn = 0; turn < 50; ++turn) QApplication::processEvents(QEventLoop::AllEvents, 5);
    testing::saveWindowScreenshot(*fixture.editor, "key-files-editor");

    // A cancelled panel changes nothing; OK hands the list over.
    fixture.panels->answers.push_back({});
    fixture.editor->addFiles();
    fixture.editor->confirm();
    ASSERT_EQ(fixture.applied.size(), 1u);
    EXPECT_EQ(fixture.applied[0].size(), 2u);
}

TEST(KeyFilesEditor, OneFileTheCapabilityRefusesFailsTheWholeBatch) {
    EditorFixture fixture;
    const std::string refused = fixture.keys.file("refused.key");
    // Root may open a file whatever its mode, so clearing the permissions would refuse nothing
    // there. A FIFO is not a regular file and is refused for that reason.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkfifo(refused.c_str(), 0600), 0);
    } else {
        writeKey(refused);
        ::chmod(refused.c_str(), 0);
    }
    // The capability's own text, made off the main thread as the editor makes it.
    std::string expected;
    // The thread is joined before the text is read, so the two threads never touch it at the same
    // time.
    std::thread([&] {
        try {
            StorageKeyFileSelection::make(refused);
        } catch (const std::exception& error) {
            expected = userFacingErrorText(error);
        }
    }).join();
    // If the file had been accepted the text would be empty, and the comparison further down would
    // prove nothing.
    ASSERT_FALSE(expected.empty());

    const size_t descriptors = openDescriptors();
    // The refused file stands between two good ones, so the check covers a file read before the
    // failure as well as one after it.
    fixture.add(KeyFileBatch::Mode::files, {fixture.folder + "/a.key", refused, fixture.folder + "/b.key"});
    EXPECT_TRUE(fixture.editor->selected().empty()) << "not even the file chosen before it";
    EXPECT_EQ(fixture.editor->errorMessage(), expected);
    EXPECT_FALSE(fixture.editor->processing());
    EXPECT_EQ(openDescriptors(), descriptors);

    // Cancel leaves the caller's list as it was.
    fixture.add(KeyFileBatch::Mode::folder, {fixture.folder});
    EXPECT_FALSE(fixture.editor->errorMessage()) << "an accepted panel clears the last failure";
    // The editor lists two files at this point, yet nothing reaches applied, because only
    // confirm() hands a list over.
    fixture.editor->reject();
    EXPECT_TRUE(fixture.applied.empty());
}

TEST(KeyFilesEditor, RemoveAndClearKeepTheOrderOfTheRest) {
    EditorFixture fixture;
    // b.key goes in first, so an editor that sorted its list would remove a.key below and leave
    // the wrong file.
    fixture.add(KeyFileBatch::Mode::files, {fixture.folder + "/b.key", fixture.folder + "/a.key"});
    ASSERT_EQ(fixture.editor->selected().size(), 2u);
    // An entry is removed by its id and not by its position, so the id has to be read from the
    // current list.
    fixture.editor->remove(fixture.editor->selected()[0].id);
    EXPECT_EQ(fixture.listed(), std::vector<std::string>{fixture.folder + "/a.key"});
    fixture.editor->clearList();
    fixture.editor->confirm();
    ASSERT_EQ(fixture.applied.size(), 1u);
    EXPECT_TRUE(fixture.applied[0].empty()) << "an empty list is handed over like any other";
}

// The real panel, Qt's own, chosen in as a person would.
TEST(StorageFileOpenPanel, TheQtPanelOffersTheExtensionsAndMakesASelectionOrNone) {
    testing::TemporaryFolder folder;
    const std::string key = folder.file("id.p12");
    writeKey(key);
    QtFilePanelPresenter panels(false);
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "chosen" : "cancelled");
        QStringList filters;
        // Queued before the panel opens, because the wait below does not return until the dialog
        // is answered. The timer fires inside that wait, with the locals it refers to still alive.
        QTimer::singleShot(0, [&] {
            auto* dialog = QApplication::activeModalWidget()
                               ? qobject_cast<QFileDialog*>(QApplication::activeModalWidget())
                               : nullptr;
            // When the active modal widget is missing or is not the file dialog, the search goes
            // on through all top-level windows.
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (!dialog) dialog = qobject_cast<QFileDialog*>(window);
            }
            ASSERT_TRUE(dialog);
            filters = dialog->nameFilters();
            EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
            if (!accept) return dialog->reject();
            dialog->selectFile(QString::fromStdString(key));
            // QFileDialog makes accept() protected, while QDialog has it public. The call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(dialog)->accept();
        });
        auto chosen =
            QCoro::waitFor(presentStorageFileOpenPanel(panels, "Select private key (PKCS#12)", {"p12", "pfx"}));
        // Both extensions share one filter, so the user sees files of either kind without
        // switching.
        EXPECT_EQ(filters, QStringList{QStringLiteral("*.p12 *.pfx")});
        if (accept) {
            ASSERT_TRUE(chosen);
            EXPECT_EQ(chosen->url, key);
        } else {
            EXPECT_FALSE(chosen);
        }
    }
}

}  // namespace
}  // namespace tessarine
