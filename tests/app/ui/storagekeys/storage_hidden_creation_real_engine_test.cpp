/*
 * Runs the wizard's model and the live hooks with their default engine on a container made by
 * StorageSession, and checks that the engine's refusal comes back as text while the file stays the
 * same. The inspection goes through the model and the creation straight through the hooks; both
 * have to give the same message. One copy, made before the first attempt, is the reference for
 * both comparisons.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/runtime/error_texts.h"
#include "app/ui/storagekeys/live_storage_hidden_creation_hooks.h"
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"
#include "engine/session/storage_session.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

// With -s, cmp prints nothing and exits with 0 only for equal files, so a file that cannot be read
// counts as different. The quotes keep a path with spaces in one piece.
bool sameBytes(const std::string& a, const std::string& b) {
    const std::string command = "cmp -s '" + a + "' '" + b + "'";
    return std::system(command.c_str()) == 0;
}

// The built engine refuses hidden-part work: its text reaches the wizard's
// error line, and the container keeps every byte.
TEST(StorageHiddenCreationRealEngine, TheEnginesRefusalReachesTheErrorLineAndNothingIsWritten) {
    testing::FakeManager manager;
    const std::string path = manager.folder.path() + "/real.tvc";
    // The session is closed and the thread joined before the copy is made, so the copy holds the
    // container's final bytes.
    std::thread([&] { StorageSession::create(path, "main-pass", 10u << 20, nullptr, false, nullptr)->close(); }).join();
    const std::string copy = manager.folder.path() + "/copy.tvc";
    std::filesystem::copy_file(path, copy);

    StorageHiddenCreationModel model(testing::passwordSheetItem(path), *manager.manager,
                                     std::make_shared<LiveStorageHiddenCreationHooks>());
    model.setMainPassword("main-pass");
    model.calculateFreeSpace();
    // The model finishes through the event loop, so the loop has to be pumped; the limit turns a
    // stuck calculation into a failed ASSERT.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (model.isWorking() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    ASSERT_FALSE(model.isWorking());
    EXPECT_EQ(model.step(), StorageHiddenCreationModel::Step::main);
    ASSERT_TRUE(model.errorMessage());
    EXPECT_NE(model.errorMessage()->find("Read-only file system"), std::string::npos) << *model.errorMessage();
    EXPECT_EQ(model.mainPassword(), "main-pass");
    EXPECT_TRUE(sameBytes(path, copy));

    // The creation itself, past the inspection: refused the same way.
    std::optional<StorageSourceAccess> access;
    std::thread([&] { access = StorageSourceAccess::inspect(StorageURL::fileURL(path), false); }).join();
    LiveStorageHiddenCreationHooks hooks;
    const std::exception_ptr failure =
        testing::failureOf(hooks.create(StorageURL::fileURL(path), *access, {"main-pass", {}, {}},
                                        {"hidden-pass", {}, {}}, {}, 12u << 20, TVCNativeFileSystem::automatic));
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        EXPECT_EQ(userFacingErrorText(error), *model.errorMessage());
    }
    EXPECT_TRUE(sameBytes(path, copy));
}

}  // namespace
}  // namespace tessarine
