/*
 * Runs real creation requests against the read-only edition and checks that each is refused in the
 * same way. The fixture supplies the models, records the notifications and mounts, and owns the
 * folder, library and log that are inspected once all the requests have ended.
 */
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/app/ui/newstorage/new_storage_real_engine_support.h"

namespace tessarine {
namespace {

using testing::RealEngineNewStorage;

// The requests the full edition creates, in the read-only edition: each ends
// with "Storage creation failed" and the edition's text, the passwords kept,
// and nothing is written to the folder, the library or the log.
TEST(NewStorageReaderGate, EveryCreationFailsWithTheEditionTextAndWritesNothing) {
    RealEngineNewStorage fixture;
    std::vector<std::unique_ptr<NewContainerModel>> models;
    models.push_back(fixture.archive("new.tva", "archive password"));
    models.push_back(fixture.customContainer("new.tvc", "container password", 18, TVCNativeFileSystem::automatic));
    models.push_back(fixture.customContainer("exfat.tvc", "container password", 18, TVCNativeFileSystem::exfat));
    for (const auto& model : models) {
        const std::string name = model->destination()->lastPathComponent();
        // Emptied for each model, so that the count of one event below belongs to this request
        // alone.
        fixture.recorded.events.clear();
        const std::string password = model->password();
        // A true result does not mean that a storage was made: the checks below expect the model
        // to hold an error.
        ASSERT_TRUE(RealEngineNewStorage::creates(*model)) << name;
        EXPECT_EQ(model->errorMessage(),
                  "This edition opens storages read-only. Creating or modifying storage "
                  "contents and headers is unavailable.")
            << name;
        EXPECT_FALSE(model->needsAnotherName()) << name;
        ASSERT_EQ(fixture.recorded.events.size(), 1u) << name;
        EXPECT_EQ(fixture.recorded.events[0].title, "Storage creation failed") << name;
        EXPECT_EQ(fixture.recorded.events[0].body,
                  "Tessarine Mount could not create the encrypted storage. Open the app for details.")
            << name;
        EXPECT_EQ(model->password(), password) << name;
        EXPECT_EQ(model->progress(), 0.0) << name;
    }
    EXPECT_EQ(fixture.storageNames(), std::set<std::string>{});
    // The library answers through a coroutine, and waitFor runs the event loop until its result is
    // there.
    EXPECT_TRUE(QCoro::waitFor(fixture.library.items()).empty());
    EXPECT_TRUE(fixture.recorded.mounts.empty());
    EXPECT_TRUE(fixture.manager.manager->log().isEmpty());
}

}  // namespace
}  // namespace tessarine
