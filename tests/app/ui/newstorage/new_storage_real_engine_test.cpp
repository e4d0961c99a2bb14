/*
 * Runs the new-storage model against the real engine, volume manager and storage library, and
 * judges the result by the files on disk. Created storages are reopened in a separate session, the
 * folder is listed for leftovers, and the library is asked for what it holds. The refused and
 * cancelled cases check that nothing was added or overwritten. Mounts stay recorded, so no test
 * here depends on one.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/session/storage_session.h"
#include "tests/app/ui/newstorage/new_storage_real_engine_support.h"
#include "tests/engine/creation/full/prepared_formatting_fixture.h"

namespace tessarine {
namespace {

using testing::RealEngineNewStorage;

// Opens the storage in a thread of its own and joins it before reading the result, so the flag
// needs no lock. The catch sits inside the thread because an exception leaving a thread function
// ends the process. Any standard exception counts as false, so a wrong password and a missing file
// look alike.
bool reopensWith(const std::string& path, const std::string& password) {
    bool opened = false;
    std::thread([&] {
        try {
            // The flag is set after close() returns, so a session that opens but fails to close
            // also counts as not reopened.
            StorageSession(path, password, true).close();
            opened = true;
        } catch (const std::exception&) {
        }
    }).join();
    return opened;
}

std::vector<std::string> eventTitlesOf(const RealEngineNewStorage& fixture) {
    std::vector<std::string> titles;
    for (const ImportantNotificationEvent& event : fixture.recorded.events) titles.push_back(event.title);
    return titles;
}

// Pairs come in the order the library lists its items, so a comparison with a fixed vector checks
// the order as well as the content.
std::vector<std::pair<std::string, StorageCreationType>> libraryHolds(SavedStorageLibrary& library) {
    std::vector<std::pair<std::string, StorageCreationType>> held;
    for (const SavedStorageItem& item : QCoro::waitFor(library.items()))
        held.emplace_back(item.displayPath(), item.storageType);
    return held;
}

// An archive, and a container with custom protection and a generated salt:
// each reopens with its password, and the storage library holds both.
TEST(NewStorageRealEngine, TheModelCreatesStoragesThatReopenAndTheLibraryHolds) {
    RealEngineNewStorage fixture;
    auto archive = fixture.archive("new.tva", "archive password");
    ASSERT_TRUE(RealEngineNewStorage::creates(*archive));
    EXPECT_EQ(archive->errorMessage(), std::nullopt);
    EXPECT_TRUE(reopensWith(fixture.storages() + "/new.tva", "archive password"));
    // The counter-check: without it, an opening that ignored the password would pass too.
    EXPECT_FALSE(reopensWith(fixture.storages() + "/new.tva", "another password"));

    auto container = fixture.customContainer("new.tvc", "container password", 18, TVCNativeFileSystem::automatic);
    ASSERT_EQ(container->metadataError(), std::nullopt);
    // Two hex digits per byte, so 128 digits are a 64-byte salt.
    EXPECT_EQ(container->saltHex().size(), 128u);
    ASSERT_EQ(container->protectionValidationMessage(), std::nullopt);
    // A creation without custom protection carries no request and could succeed just as well, so
    // the request is checked before the result is taken as proof of the custom path.
    ASSERT_TRUE(container->advancedCreationRequest());
    ASSERT_TRUE(RealEngineNewStorage::creates(*container));
    EXPECT_EQ(container->errorMessage(), std::nullopt);
    EXPECT_TRUE(reopensWith(fixture.storages() + "/new.tvc", "container password"));
    // The container file is exactly the size asked for: 18 << 20 = 18874368 bytes, headers
    // included.
    EXPECT_EQ(std::filesystem::file_size(fixture.storages() + "/new.tvc"), 18u << 20);

    EXPECT_EQ(eventTitlesOf(fixture),
              (std::vector<std::string>{"Storage creation completed", "Storage creation completed"}));
    EXPECT_EQ(libraryHolds(fixture.library), (std::vector<std::pair<std::string, StorageCreationType>>{
                                                 {fixture.storages() + "/new.tva", StorageCreationType::archive},
                                                 {fixture.storages() + "/new.tvc", StorageCreationType::container}}));
}

// A chosen file system goes through the engine's formatted creation (which
// attaches a loop device): the engine's share of the bar ends at 0.9, then
// the bar jumps to 1.0, and the container reopens.
TEST(NewStorageRealEngine, AFormattedContainerScalesTheEnginesShare) {
    // Runs before the fixture is built; the skip returns from the test, so a machine without
    // usable loop devices creates nothing.
    if (auto reason = creation_test::skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    RealEngineNewStorage fixture;
    auto container = fixture.customContainer("exfat.tvc", "container password", 18, TVCNativeFileSystem::exfat);
    ASSERT_EQ(container->sizeValidationMessage(), std::nullopt);
    ASSERT_TRUE(RealEngineNewStorage::creates(*container));
    ASSERT_EQ(container->errorMessage(), std::nullopt);
    const std::vector<double>& seen = fixture.recorded.progressSeen;
    // Three entries mean at least one value was shown before the closing pair of 0.9 and 1.0.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_EQ(seen[seen.size() - 2], 1.0 * 0.9);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i], 0.9) << i;
    EXPECT_TRUE(reopensWith(fixture.storages() + "/exfat.tvc", "container password"));
    // An exact match of the folder also catches any working file the formatted creation might
    // leave beside the container.
    EXPECT_EQ(fixture.storageNames(), std::set<std::string>{"exfat.tvc"});
}

// What the recorded flow only scripts, from the real manager and engine: an
// existing file is refused with the error that asks for another name, and
// is left as it was.
TEST(NewStorageRealEngine, AnExistingFileIsKeptAndAnotherNameIsAskedFor) {
    RealEngineNewStorage fixture;
    // The stream below is a temporary, flushed and closed at the end of its statement, so the four
    // bytes are on disk before the creation starts.
    const std::string existing = fixture.storages() + "/new.tvc";
    { std::ofstream(existing) << "kept"; }
    auto container = fixture.customContainer("new.tvc", "container password", 18, TVCNativeFileSystem::automatic);
    // True here means only that creation was allowed to start and the model went idle again, not
    // that it succeeded. The collision is found by the creation, not by canCreate().
    ASSERT_TRUE(RealEngineNewStorage::creates(*container));
    EXPECT_TRUE(container->needsAnotherName());
    EXPECT_EQ(container->errorMessage(),
              "A file with this name already exists. Choose another name, then click Create again.");
    EXPECT_EQ(eventTitlesOf(fixture), std::vector<std::string>{"Storage creation failed"});
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    EXPECT_EQ(fixture.storageNames(), std::set<std::string>{"new.tvc"});
    // The model was set to add the storage to the library, so an empty library shows that the
    // refusal stopped that step.
    EXPECT_TRUE(QCoro::waitFor(fixture.library.items()).empty());
}

// Cancelled before the engine starts: the engine's own cancellation closes
// the sheet without an event and leaves no file.
TEST(NewStorageRealEngine, ACancelledCreationLeavesNoFile) {
    RealEngineNewStorage fixture;
    testing::HeldCall hold;
    // Parks the pool thread before the real creation is called, which gives the test a fixed point
    // at which to cancel.
    fixture.operations->beforeCreation = [&hold] { hold.enter(); };
    auto container = fixture.customContainer("new.tvc", "container password", 18, TVCNativeFileSystem::automatic);
    int finished = 0;
    // Models from this fixture come without a finish callback, so the test counts for itself.
    container->onFinish = [&] { ++finished; };
    ASSERT_TRUE(container->canCreate());
    // The fixture's creates() helper would not do here: it waits for idle, which cannot come while
    // the worker is held.
    container->create();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return hold.entered() == 1; }));
    // The order matters: released first, the engine could finish the container before the
    // cancellation was requested.
    container->cancel();
    hold.release();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !container->isWorking(); }));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(container->errorMessage(), std::nullopt);
    EXPECT_TRUE(fixture.recorded.events.empty());
    EXPECT_EQ(container->password(), "");
    EXPECT_EQ(fixture.storageNames(), std::set<std::string>{});
}

}  // namespace
}  // namespace tessarine
