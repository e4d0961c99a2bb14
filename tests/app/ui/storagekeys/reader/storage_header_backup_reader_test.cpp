/*
 * Runs the key-block backup sheet's model and view against a real container file and compares what
 * lands on disk with what the engine returns when asked directly. The fixture builds a fresh
 * container before each test, and a helper drives one backup attempt through the model and returns
 * its error text. A reader subclass lets a test replace the inspection step while the rest stays
 * live. The engine's direct answer is the reference for the bytes and for the wrong-password text,
 * so neither is spelled out here.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/runtime/error_texts.h"
#include "app/ui/storagekeys/key_block_backup_operations.h"
#include "app/ui/storagekeys/live_storage_header_backup_hooks.h"
#include "app/ui/storagekeys/storage_header_backup_view.h"
#include "base/errors/platform_error.h"
#include "engine/session/storage_session.h"
#include "platform/files/unique_fd.h"
#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_file_panels.h"

namespace tessarine {
namespace {

// A path that cannot be opened gives an empty string instead of an error, so the result only means
// something when compared with content known to be non-empty.
std::string readerBackupFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The engine's answer for the container, asked directly off the main thread;
// its text when it refuses.
struct DirectBackup {
    std::vector<uint8_t> bytes;
    std::string failure;
};

// Exactly one of the two fields is expected to be filled: bytes on success, failure on refusal.
// The join comes before the return, so the caller reads the answer without a lock, and the
// references the worker captured stay valid for its whole life.
DirectBackup directKeyBlockBackup(const std::string& path, const std::string& password) {
    DirectBackup answer;
    std::thread worker([&] {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(password.data()), password.size());
        // An exception that leaves a thread's function ends the process, so the refusal is turned
        // into text inside the worker. It goes through userFacingErrorText, which makes it
        // comparable with what the sheet shows.
        try {
            answer.bytes = StorageSession::keyBlockBackup(fd.get(), bytes, {}, nullptr);
        } catch (const std::exception& error) {
            answer.failure = userFacingErrorText(error);
        }
    });
    worker.join();
    return answer;
}

// The backup in the read-only edition over the built engine, on a container
// with ext4 inside that the fixture tool made.
// The live reader with the inspection the test gives.
class InspectionOverride final : public LiveKeyBlockBackupReader {
public:
    explicit InspectionOverride(std::function<StorageSourceAccess(const StorageURL&)> inspecting)
        : inspecting_(std::move(inspecting)) {}
    // Replaces the inspection alone; everything else a backup asks of the reader still runs the
    // inherited live code.
    StorageSourceAccess inspect(const StorageURL& url) const override { return inspecting_(url); }

private:
    std::function<StorageSourceAccess(const StorageURL&)> inspecting_;
};

class StorageHeaderBackupReaderTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so a test never starts on a
    // container the tool failed to make.
    void SetUp() override {
        const std::string tree = folder() + "/tree";
        std::filesystem::create_directories(tree);
        std::ofstream(tree + "/notes.txt") << "kept\n";
        // Hands the password to the fixture tool through the environment; it must be set before
        // runProgram starts the tool. The tests open the container with this same password.
        testing::ScopedEnvironment password("TVM_PASSWORD", "old-pass");
        ASSERT_EQ(
            testing::runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "ext4", "--from", tree, container()}), 0);
    }
    std::string folder() const { return manager_.folder.path(); }
    std::string container() const { return folder() + "/Work.tvc"; }
    // Sits beside the container with the same base name, which is also the folder and file name
    // the sheet is expected to propose to the save panel.
    std::string backup() const { return folder() + "/Work.kbb"; }

    // One backup through a model over the default hooks; answers its failure text.
    std::optional<std::string> backUp(const std::string& password, std::shared_ptr<const KeyBlockBackupReader> reader =
                                                                       std::make_shared<LiveKeyBlockBackupReader>()) {
        panels_.answers = {{backup()}};
        StorageHeaderBackupModel model(testing::passwordSheetItem(container()), *manager_.manager,
                                       std::make_shared<LiveStorageHeaderBackupHooks>(panels_, std::move(reader)));
        model.setPassword(password);
        model.backUp();
        // These are EXPECT checks because a fatal ASSERT cannot be used in a function that returns
        // a value. They hold for every outcome: whether the backup worked or was refused, no
        // descriptor under the folder and no mount reservation may remain.
        EXPECT_TRUE(testing::waitUntilBackupEnds(model));
        EXPECT_TRUE(testing::descriptorsUnder(folder()).empty());
        EXPECT_TRUE(manager_.manager->mounting().empty());
        return model.errorMessage();
    }

    testing::FakeManager manager_;
    testing::ScriptedFilePanels panels_;
};

// Makes the same backup twice to the same path with a new model and view each time. The first pass
// must create the file, the second must be refused and leave it alone.
TEST_F(StorageHeaderBackupReaderTest, TheSheetWritesTheEnginesBytesIntoANewPrivateFileAndNeverOverIt) {
    const DirectBackup direct = directKeyBlockBackup(container(), "old-pass");
    ASSERT_FALSE(direct.bytes.empty()) << direct.failure;

    for (int attempt = 0; attempt < 2; ++attempt) {
        panels_.answers = {{backup()}};
        auto* model = new StorageHeaderBackupModel(testing::passwordSheetItem(container()), *manager_.manager,
                                                   std::make_shared<LiveStorageHeaderBackupHooks>(panels_));
        int finished = 0;
        model->onFinish = [&] { ++finished; };
        StorageHeaderBackupView view(model, [](QWidget*, std::vector<StorageKeyFileSelection>, auto) {});
        // The save panel request is checked further down for this very window, so it has to be set
        // before Return starts the backup.
        model->presentationWindow = &view;
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.activateWindow();
        // Key events need an active window for focus to behave as it does for a user, so typing
        // waits for exposure and then activation.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
        QTest::keyClicks(view.passwordField(), "old-pass");
        QTest::keyClick(view.passwordField(), Qt::Key_Return);
        ASSERT_TRUE(testing::waitUntilBackupEnds(*model));
        EXPECT_TRUE(testing::descriptorsUnder(folder()).empty());

        // The panels object belongs to the fixture and keeps its requests across passes, so the
        // count is 1 after the first attempt and 2 after the second.
        ASSERT_EQ(panels_.requests.size(), size_t(attempt + 1)) << model->errorMessage().value_or("no error");
        const FilePanelRequest& request = panels_.requests.back();
        EXPECT_EQ(request.mode, FilePanelRequest::Mode::save);
        EXPECT_EQ(request.title, "Back Up Key Block");
        EXPECT_EQ(request.message, "Choose where to save the key-block backup.");
        EXPECT_EQ(request.extensions, std::vector<std::string>{"kbb"});
        EXPECT_EQ(request.folder, folder());
        EXPECT_EQ(request.fileName, "Work.kbb");
        EXPECT_EQ(request.placement, FilePanelRequest::Placement::window);
        EXPECT_EQ(request.window.data(), &view);

        const std::string written = readerBackupFileText(backup());
        // Checked on both passes: after the refused one it shows that the file still holds the
        // engine's bytes.
        EXPECT_EQ(written, std::string(direct.bytes.begin(), direct.bytes.end()));
        std::string mode;
        // stat prints the permission bits in octal followed by a newline, so 600 means that only
        // the owner can read and write the file.
        ASSERT_EQ(testing::runProgram({"stat", "-c", "%a", backup()}, &mode), 0);
        EXPECT_EQ(mode, "600\n");
        if (attempt == 0) {
            EXPECT_TRUE(model->didSucceed());
            EXPECT_EQ(model->savedURL(), StorageURL::fileURL(backup()));
            EXPECT_EQ(model->password(), "");
            EXPECT_TRUE(view.doneButton()->isVisibleTo(&view));
            // Kept as the reference the second pass compares against; it is taken only after the
            // first file has been checked.
            std::filesystem::copy_file(backup(), folder() + "/first.kbb");
        } else {
            // The second save meets the first file: it stays, the sheet stays open.
            EXPECT_FALSE(model->didSucceed());
            // The text must be that of EEXIST, which shows that the refusal came from the existing
            // file and not from the password or the container.
            EXPECT_EQ(model->errorMessage(), userFacingErrorText(PlatformError::posix(EEXIST)));
            EXPECT_EQ(view.passwordField()->text(), "old-pass");
            EXPECT_TRUE(view.chooseButton()->isEnabled());
            EXPECT_EQ(finished, 0);
            EXPECT_EQ(testing::runProgram({"cmp", folder() + "/first.kbb", backup()}), 0);
        }
    }
}

// The expected text comes from the engine itself. The check that it is not empty guards against
// the engine accepting the wrong password, which would leave nothing to compare.
TEST_F(StorageHeaderBackupReaderTest, AWrongPasswordShowsTheEnginesText) {
    const DirectBackup direct = directKeyBlockBackup(container(), "wrong-pass");
    ASSERT_FALSE(direct.failure.empty());
    EXPECT_EQ(backUp("wrong-pass"), direct.failure);
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(StorageHeaderBackupReaderTest, AContainerTouchedBetweenTheInspectionsIsRefused) {
    int inspections = 0;
    auto reader = std::make_shared<InspectionOverride>([&inspections, path = container()](const StorageURL& url) {
        // The inspection is taken before the file is touched, so the first answer describes the
        // old state and the second one cannot match it.
        StorageSourceAccess seen = LiveKeyBlockBackupReader().inspect(url);
        if (++inspections == 1) {
            // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
            // modification time to 1,000,000,000 seconds after the epoch, far before the container
            // was made. The content does not change, so the time alone has to trigger the refusal.
            const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        return seen;
    });
    EXPECT_EQ(backUp("old-pass", reader), "The container changed while opening. Check access again before mounting.");
    // Two inspections prove that the refusal came from comparing them, not from the first one
    // failing.
    EXPECT_EQ(inspections, 2);
    EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(StorageHeaderBackupReaderTest, AMountedContainerIsRefusedBeforeAnyOpen) {
    manager_.manager->appendVolume(testing::mountedVolume("Work", container(), "/media/test/Work"));
    int inspections = 0;
    // Counts and then throws, so an inspection made by mistake would show up twice: in the counter
    // and as an I/O error in place of the mounted-storage text.
    auto reader = std::make_shared<InspectionOverride>([&inspections](const StorageURL&) -> StorageSourceAccess {
        ++inspections;
        throw PlatformError::posix(EIO);
    });
    EXPECT_EQ(backUp("old-pass", reader), "Close the storage before changing its password.");
    EXPECT_EQ(inspections, 0);
    // The refusal also comes before the user is asked for a destination.
    EXPECT_TRUE(panels_.requests.empty());
}

}  // namespace
}  // namespace tessarine
