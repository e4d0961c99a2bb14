#include <gtest/gtest.h>

#include "app/ui/storagekeys/live_storage_hidden_creation_hooks.h"
#include "app/ui/storagekeys/storage_hidden_creation_operations.h"
#include "tests/app/ui/storagekeys/storage_password_test_support.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

// The read-only edition stops the first Continue at its gate: a container
// path that names no file shows the edition's text, not a file error.
TEST(StorageHiddenCreationReaderGate, TheFirstContinueShowsTheEditionTextAndOpensNoFile) {
    testing::FakeManager manager;
    const std::string path = manager.folder.path() + "/absent.tvc";
    StorageHiddenCreationModel model(testing::passwordSheetItem(path), *manager.manager,
                                     std::make_shared<LiveStorageHiddenCreationHooks>());
    model.setMainPassword("main-pass");
    model.calculateFreeSpace();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (model.isWorking() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    ASSERT_FALSE(model.isWorking());
    EXPECT_EQ(model.errorMessage(),
              "This edition opens storages read-only. Creating or modifying storage contents and headers is "
              "unavailable.");
    EXPECT_EQ(model.step(), StorageHiddenCreationModel::Step::main);
    EXPECT_EQ(model.mainPassword(), "main-pass");
}

}  // namespace
}  // namespace tessarine
