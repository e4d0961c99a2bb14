#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/ui/library/saved_storage_library.h"
#include "engine/session/storage_session.h"
#include "tests/app/ui/newstorage/new_storage_test_support.h"
#include "tests/app/volumes/volume_test_support.h"

namespace tessarine {
namespace {

using testing::RecordingNewStorage;

bool reopensWith(const std::string& path, const std::string& password) {
    bool opened = false;
    std::thread([&] {
        try {
            StorageSession(path, password, true).close();
            opened = true;
        } catch (const std::exception&) {
        }
    }).join();
    return opened;
}

// The model over the real volume manager's creation and the built engine:
// an archive, and a container with custom protection and a generated salt.
TEST(NewStorageRealEngine, TheModelCreatesStoragesThatReopen) {
    testing::FakeManager manager;
    RecordingNewStorage fixture;
    NewStorageOperations operations = fixture.operations();
    // The library step stays recorded: only the creation and the engine are real here.
    SavedStorageLibrary unusedLibrary{SavedStorageLibrary::Hooks{}};
    NewStorageOperations live = NewStorageOperations::live(*manager.manager, unusedLibrary, nullptr);
    operations.createStorage = live.createStorage;
    operations.loadMetadata = live.loadMetadata;
    operations.randomBytes = live.randomBytes;

    const std::string archivePath = manager.folder.path() + "/new.tva";
    NewContainerModel archive(StorageCreationType::archive, true, false, nullptr, operations, fixture.defaults);
    archive.setDestination(StorageURL::fileURL(archivePath));
    archive.setPassword("archive password");
    archive.setVerify("archive password");
    archive.setAddToSavedStorages(true);
    ASSERT_TRUE(archive.canCreate());
    archive.create();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !archive.isWorking(); }));
    EXPECT_EQ(archive.errorMessage(), std::nullopt);
    EXPECT_TRUE(reopensWith(archivePath, "archive password"));
    EXPECT_FALSE(reopensWith(archivePath, "another password"));

    const std::string containerPath = manager.folder.path() + "/new.tvc";
    NewContainerModel container(StorageCreationType::container, true, false, nullptr, operations, fixture.defaults);
    container.setDestination(StorageURL::fileURL(containerPath));
    container.setPassword("container password");
    container.setVerify("container password");
    container.setSizeMB(18);
    container.setUseCustomProtection(true);
    QCoro::waitFor(container.loadCreationMetadata());
    ASSERT_EQ(container.metadataError(), std::nullopt);
    EXPECT_EQ(container.saltHex().size(), 128u);
    ASSERT_EQ(container.protectionValidationMessage(), std::nullopt);
    ASSERT_TRUE(container.canCreate());
    container.create();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !container.isWorking(); }));
    EXPECT_EQ(container.errorMessage(), std::nullopt);
    EXPECT_TRUE(reopensWith(containerPath, "container password"));
    EXPECT_EQ(fixture.libraryAdds.size(), 1u);
}

}  // namespace
}  // namespace tessarine
