/*
 * Checks that the read-only edition refuses to restore a key block before it opens the container
 * or the backup. The fixture makes a container, a backup of its key block and an untouched copy
 * for comparison. An inotify watch on the folder holding the first two records every open in it,
 * so a test can prove that none happened. One test calls the preparation hook directly and looks
 * at the error's type; the other goes through the sheet and looks at the text.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "app/ui/storagekeys/live_storage_header_restore_hooks.h"
#include "app/ui/storagekeys/storage_header_restore_view.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/session/storage_session.h"
#include "platform/files/unique_fd.h"
#include "platform/random/random_uuid.h"
#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

// Compared as a whole with the model's error, so a change of wording in the application must be
// made here too.
const char kReadOnlyEditionText[] =
    "This edition opens storages read-only. Creating or modifying storage contents and headers is unavailable.";

// The names of the files opened in a folder since the last call, as the
// kernel reports them.
class RestoreFolderOpens {
public:
    // Non-blocking, because names() reads until the queue is empty; a blocking descriptor would
    // hang there when nothing was opened.
    explicit RestoreFolderOpens(const std::string& folder) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(inotify_.get(), folder.c_str(), IN_OPEN);
    }
    // Drains the queue, so each call reports only the opens since the one before. An empty result
    // means that no named entry in the folder was opened.
    std::vector<std::string> names() {
        std::vector<std::string> opened;
        // Aligned for inotify_event because the records are read in place. The size leaves room
        // for many events: one with the longest usual name needs 16 + 256 = 272 bytes.
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(inotify_.get(), buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event on the watched folder itself carries no name and is left out, so
                // listing the folder does not count as opening a file.
                if (event->len > 0) opened.emplace_back(event->name);
                // Records vary in size: the fixed header is followed by len bytes of name,
                // including its zero padding. For Work.tvc that is 16 + 16, so the next record
                // starts 32 bytes on.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return opened;
    }

private:
    UniqueFd inotify_;
};

// Drops the prepared value so that failureOf, which takes a task without a result, can run the
// preparation. The task is taken by value and so lives in this coroutine's frame while it is
// awaited.
QCoro::Task<> readerPreparationOnly(QCoro::Task<std::shared_ptr<StorageHeaderRestorePreparation>> preparing) {
    co_await std::move(preparing);
}

// The restore in the read-only edition over the built engine, on a container
// with ext4 inside that the fixture tool made and a backup of its key block.
class StorageHeaderRestoreReaderTest : public ::testing::Test {
protected:
    // The source tree and the reference copy stay outside storage(), so the watched folder holds
    // just the container and its backup.
    void SetUp() override {
        const std::string tree = manager_.folder.path() + "/tree";
        std::filesystem::create_directories(tree);
        std::filesystem::create_directories(storage());
        std::ofstream(tree + "/notes.txt") << "kept\n";
        testing::ScopedEnvironment password("TVM_PASSWORD", "old-pass");
        ASSERT_EQ(
            testing::runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "ext4", "--from", tree, container()}), 0);
        // The engine is asked off the main thread, and the join in the same statement means the
        // backup exists before SetUp goes on.
        std::thread([this] {
            const UniqueFd fd(::open(container().c_str(), O_RDONLY | O_CLOEXEC));
            const std::string typed = "old-pass";
            const std::span<const uint8_t> typedBytes(reinterpret_cast<const uint8_t*>(typed.data()), typed.size());
            const std::vector<uint8_t> bytes = StorageSession::keyBlockBackup(fd.get(), typedBytes, {}, nullptr);
            // The stream is a temporary, so it is flushed and closed at the end of this statement.
            std::ofstream(backup(), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }).join();
        std::filesystem::copy_file(container(), manager_.folder.path() + "/before.tvc");
    }
    std::string storage() const { return manager_.folder.path() + "/storage"; }
    std::string container() const { return storage() + "/Work.tvc"; }
    std::string backup() const { return storage() + "/Work.kbb"; }
    // cmp exits with 0 only when both files are identical. It opens the container inside the
    // watched folder, so names() has to be read before this is called.
    bool containerUnchanged() const {
        return testing::runProgram({"cmp", "-s", manager_.folder.path() + "/before.tvc", container()}) == 0;
    }

    testing::FakeManager manager_;
};

TEST_F(StorageHeaderRestoreReaderTest, ThePreparationRefusesBeforeAnyFileIsOpened) {
    std::optional<StorageKeyFileSelection> chosen;
    // The selection is made before the watch starts, so nothing it does to the backup file is
    // counted against the preparation.
    std::thread([&] { chosen = StorageKeyFileSelection::make(backup()); }).join();
    RestoreFolderOpens opens(storage());
    LiveStorageHeaderRestoreHooks hooks;
    const std::exception_ptr failure = testing::failureOf(readerPreparationOnly(
        hooks.prepare(StorageURL::fileURL(container()), "old-pass", {}, chosen->capability,
                      std::make_shared<TVCSectorOpenCancellation>(randomUuid(), false, std::nullopt))));
    // Must be fatal: rethrowing a null exception pointer below is undefined.
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const StorageBuildPolicyError& error) {
        // The kind is checked as well as the type, since a policy error could carry another
        // reason.
        EXPECT_EQ(error.kind(), StorageBuildPolicyError::Kind::readOnlyEdition);
    } catch (...) {
        ADD_FAILURE() << "not the edition's refusal";
    }
    EXPECT_EQ(opens.names(), std::vector<std::string>{});
    EXPECT_TRUE(testing::descriptorsUnder(storage()).empty());
    EXPECT_TRUE(manager_.manager->volumes().empty());
    EXPECT_TRUE(containerUnchanged());
    // The watch sees an open where there is one.
    std::ifstream(container()).get();
    // Shows that the empty list above was not due to a dead watch. The cmp run just before opened
    // the same file too, but the kernel merges identical unread events that follow each other, so
    // one name comes out.
    EXPECT_EQ(opens.names(), std::vector<std::string>{"Work.tvc"});
}

TEST_F(StorageHeaderRestoreReaderTest, TheSheetChecksTheBackupAndShowsTheEditionsText) {
    testing::ScriptedFilePanels panels;
    panels.answers = {{backup()}};
    auto* model = new StorageHeaderRestoreModel(testing::passwordSheetItem(container()), *manager_.manager,
                                                std::make_shared<LiveStorageHeaderRestoreHooks>());
    model->openPanel = defaultKeyBlockRestoreOpenPanel(panels);
    int finished = 0;
    model->onFinish = [&] { ++finished; };
    StorageHeaderRestoreView view(model, [](QWidget*, std::vector<StorageKeyFileSelection>, auto) {});
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.selectBackupButton()->click();
    // The choice reaches the model through the event loop, so the test waits for it before typing.
    ASSERT_TRUE(testing::pumpUntil([&] { return model->backup().has_value(); }));
    QTest::keyClicks(view.passwordField(), "old-pass");
    // Starts after the backup was chosen, so only opens caused by pressing Return are recorded.
    RestoreFolderOpens opens(storage());
    view.passwordField()->setFocus();
    QTest::keyClick(view.passwordField(), Qt::Key_Return);
    // Read before any events are pumped: the phase has to be set in the key press itself. It is
    // also expected to stay after the failure, as checked below.
    EXPECT_EQ(model->phase(), "Checking the backup…");
    ASSERT_TRUE(testing::pumpUntil([&] { return !model->isWorking(); }));

    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(kReadOnlyEditionText));
    EXPECT_EQ(model->phase(), "Checking the backup…");
    EXPECT_EQ(view.passwordField()->text(), "old-pass");
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(opens.names(), std::vector<std::string>{});
    EXPECT_TRUE(manager_.manager->volumes().empty());
    EXPECT_TRUE(manager_.manager->mounting().empty());
    EXPECT_TRUE(containerUnchanged());
    // A window that was never painted would have a single colour.
    EXPECT_TRUE(
        testing::hasMoreThanOneColour(testing::saveWindowScreenshot(view, "key-block-restore-read-only-edition")));
}

}  // namespace
}  // namespace tessarine
