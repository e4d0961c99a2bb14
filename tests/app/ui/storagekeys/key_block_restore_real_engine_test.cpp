/*
 * Compares what the engine says when asked directly with what a user sees when the model runs the
 * same restore through the default hooks. A real container is built and backed up first, and the
 * engine's refusal is kept as text. The model then chooses that backup, restores, and must show
 * the same text. Afterwards no descriptor or volume may be left, and the container must equal a
 * copy made before.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/runtime/error_texts.h"
#include "app/ui/storagekeys/key_block_restore_operations.h"
#include "app/ui/storagekeys/live_storage_header_restore_hooks.h"
#include "engine/session/storage_session.h"
#include "engine/session/tvc_header_restore_plan.h"
#include "platform/files/unique_fd.h"
#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_file_panels.h"

namespace tessarine {
namespace {

// The span is only a view, so the text has to outlive its use. A literal passed here becomes a
// temporary string that lasts until the end of the full expression, which covers the engine call.
std::span<const uint8_t> realRestoreBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The full edition's restore over the built engine, whose header restore
// this build does not carry: the default operations reach it with the
// container open for writing and the backup open, and show its refusal.
TEST(KeyBlockRestoreRealEngine, TheDefaultOperationsReachTheEnginesRefusalAndLeaveTheContainer) {
    testing::FakeManager manager;
    const std::string folder = manager.folder.path() + "/storage";
    const std::string tree = manager.folder.path() + "/tree";
    const std::string container = folder + "/Work.tvc";
    const std::string backup = folder + "/Work.kbb";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/notes.txt") << "kept\n";
    {
        testing::ScopedEnvironment password("TVM_PASSWORD", "old-pass");
        ASSERT_EQ(testing::runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "ext4", "--from", tree, container}),
                  0);
    }
    // The engine asked directly, off the main thread: a real backup, and
    // what the engine answers to a restore from it.
    std::string refusal;
    // Kept apart from the refusal, so that a backup that could not be made is not taken for the
    // engine's answer to the restore.
    std::string backupFailure;
    std::thread([&] {
        try {
            const UniqueFd readable(::open(container.c_str(), O_RDONLY | O_CLOEXEC));
            const std::vector<uint8_t> bytes =
                StorageSession::keyBlockBackup(readable.get(), realRestoreBytes("old-pass"), {}, nullptr);
            // The stream is a temporary and closes at the end of this statement, so the whole
            // backup is in the file before it is opened again below.
            std::ofstream(backup, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        } catch (const std::exception& error) {
            backupFailure = userFacingErrorText(error);
            return;
        }
        const UniqueFd fd(::open(container.c_str(), O_RDWR | O_CLOEXEC));
        const UniqueFd backupFd(::open(backup.c_str(), O_RDONLY | O_CLOEXEC));
        try {
            // Expected to throw. If it does not, the refusal stays empty and the assertion after
            // the thread stops the test.
            TVCHeaderRestorePlan plan(fd.get(), backupFd.get(), realRestoreBytes("old-pass"), {}, nullptr);
        } catch (const std::exception& error) {
            refusal = userFacingErrorText(error);
        }
    }).join();
    ASSERT_EQ(backupFailure, "");
    ASSERT_FALSE(refusal.empty()) << "the engine prepared a restore";
    std::filesystem::copy_file(container, manager.folder.path() + "/before.tvc");

    testing::ScriptedFilePanels panels;
    panels.answers = {{backup}};
    StorageHeaderRestoreModel model(testing::passwordSheetItem(container), *manager.manager,
                                    std::make_shared<LiveStorageHeaderRestoreHooks>());
    model.openPanel = defaultKeyBlockRestoreOpenPanel(panels);
    model.chooseBackup();
    ASSERT_TRUE(testing::pumpUntil([&] { return model.backup().has_value(); }));
    model.setPassword("old-pass");
    model.restore();
    ASSERT_TRUE(testing::pumpUntil([&] { return !model.isWorking(); }));

    EXPECT_EQ(model.errorMessage(), std::optional<std::string>(refusal));
    // The phase still names the check, so the restore ended while preparing and never went on to a
    // later step.
    EXPECT_EQ(model.phase(), "Checking the backup…");
    EXPECT_FALSE(model.didSucceed());
    EXPECT_EQ(model.password(), "old-pass");
    EXPECT_TRUE(testing::descriptorsUnder(folder).empty());
    EXPECT_TRUE(manager.manager->volumes().empty());
    EXPECT_TRUE(manager.manager->mounting().empty());
    EXPECT_EQ(testing::runProgram({"cmp", "-s", manager.folder.path() + "/before.tvc", container}), 0);
}

}  // namespace
}  // namespace tessarine
