/*
 * Takes volumes through activation, unmount and deactivation, and checks what a failure leaves
 * behind. Errors are provoked through switches on the fake session or through a cloud backing with
 * preset answers that records what it is told. The checks then compare the replies, the log lines
 * and the stored records. Unmount and deactivate are separate steps here: the session is expected
 * to be closed after deactivate, which also reports failures kept from before.
 */
#include <gtest/gtest.h>

#include "tests/fsextension/volume_harness.h"

namespace fsextension_test {
namespace {

using tessarine::CloudMountFailureCode;
using tessarine::CloudMountFailureRecord;

TEST(VolumeLifecycle, CloseFailureIsStickyAndRetainedForDeactivate) {
    VolumeFixture f;
    f.session->addFile("/f", "x");
    auto file = f.item("f");
    ASSERT_TRUE(f.open(file, kOpenModeRead).ok());
    // Switched on after the open, so the failure hits the close that unmount does for the file
    // still open. Unmount itself answers success.
    f.session->failClose = true;
    ASSERT_TRUE(f.unmount().ok());
    EXPECT_TRUE(f.logged("unmount encountered a file-close failure; retained for deactivate"));
    // Closing would work again from here on, so the EIO below can come from nothing but the
    // failure kept earlier.
    f.session->failClose = false;
    auto sync = f.synchronize();
    ASSERT_FALSE(sync.ok());
    EXPECT_TRUE(isPOSIX(sync.error(), EIO));
    auto deactivated = f.deactivate();
    ASSERT_FALSE(deactivated.ok());
    // Deactivate reports the old failure and still closes the session and lets go of it, so an
    // error does not leave the storage open.
    EXPECT_TRUE(f.session->closed);
    EXPECT_TRUE(f.logged("engine session closed"));
    EXPECT_FALSE(f.volume->currentSession());
    // Without a session: ENXIO.
    EXPECT_TRUE(isPOSIX(f.lookup("f").error(), ENXIO));
}

TEST(VolumeLifecycle, CleanUnmountAndDeactivate) {
    VolumeFixture f;
    EXPECT_TRUE(f.synchronize().ok());
    ASSERT_TRUE(f.unmount().ok());
    ASSERT_TRUE(f.deactivate().ok());
    EXPECT_TRUE(f.session->closed);
    // Deactivate without a session logs no session close.
    VolumeFixture idle(std::make_shared<FakeSession>(), tessarine::fsextension::PathSource{"/x"}, false);
    // This volume was never activated, so there is no session to close and deactivate has to
    // succeed quietly.
    ASSERT_TRUE(idle.deactivate().ok());
    EXPECT_FALSE(idle.logged("engine session closed"));
    EXPECT_FALSE(idle.logged("engine close failed"));
}

// A cloud backing that does no transfer: tests preset its failure and code, and it keeps the
// records and counts the deletions.
class RecordingCloud final : public tessarine::fsextension::CloudReadBacking {
public:
    std::optional<std::string> readFailure;
    std::optional<CloudMountFailureCode> code;
    std::vector<CloudMountFailureRecord> records;
    int deletions = 0;
    std::optional<std::string> failure() const override { return readFailure; }
    std::optional<CloudMountFailureCode> failureCode() const override { return code; }
    uint64_t totalSize() const override { return 0; }
    void close() override {}
    void storeFailureRecord(const CloudMountFailureRecord& record) override { records.push_back(record); }
    void deleteMountRecords() override { ++deletions; }
};

TEST(VolumeLifecycle, FailureMappingAndCloudRecords) {
    using tessarine::StorageError;
    // The first three rows have no cloud failure, so the storage error decides the code. In the
    // last two the cloud failure comes first: its own code if it has one, otherwise provider.
    struct Case {
        std::optional<std::string> readFailure;
        std::optional<CloudMountFailureCode> backingCode;
        StorageError error;
        CloudMountFailureCode expected;
        bool cloudSuffix;
    } cases[] = {
        {std::nullopt, std::nullopt, StorageError::invalidPassword(), CloudMountFailureCode::invalidPassword, false},
        {std::nullopt, std::nullopt, StorageError::notAStorage(), CloudMountFailureCode::notAContainer, false},
        {std::nullopt, std::nullopt, StorageError::notFound("/x"), CloudMountFailureCode::fileSystem, false},
        {"timed out", CloudMountFailureCode::cloudReadTimedOut, StorageError::openFailed(-1),
         CloudMountFailureCode::cloudReadTimedOut, true},
        {"refused", std::nullopt, StorageError::openFailed(-1), CloudMountFailureCode::provider, true},
    };
    for (auto& c : cases) {
        auto cloud = std::make_shared<RecordingCloud>();
        cloud->readFailure = c.readFailure;
        cloud->code = c.backingCode;
        // Not activated: the mapping is called directly, so the one record expected below comes
        // from that call.
        VolumeFixture f(std::make_shared<FakeSession>(),
                        tessarine::fsextension::CloudSource{cloud, tessarine::fskit::FSUuid{}}, false);
        auto mapped = f.volume->mapOperationFailure(c.error, "activate", "");
        // The cloud failure changes the record and the log, not the answer: the caller gets the
        // POSIX error of the storage error in every row.
        EXPECT_EQ(mapped, FSError::bridging(c.error.posixError()));
        ASSERT_EQ(cloud->records.size(), 1u);
        EXPECT_EQ(cloud->records[0].code, c.expected);
        EXPECT_EQ(cloud->records[0].version, 1);
        // The cloud's own text wins over the storage error's description: "timed out" in the
        // fourth row, the description in the first three.
        EXPECT_EQ(cloud->records[0].message, c.readFailure.value_or(c.error.description()));
        EXPECT_EQ(f.logged("; cloud read: "), c.cloudSuffix);
        ASSERT_TRUE(f.deactivate().ok());
        // Deactivate deletes the mount records once, even though no session was ever opened.
        EXPECT_EQ(cloud->deletions, 1);
    }
    // A local volume writes no record and answers the POSIX error.
    VolumeFixture local;
    auto mapped = local.volume->mapOperationFailure(StorageError::notFound("/y"), "lookup ", "\"y\" in /");
    EXPECT_TRUE(mapped.isPOSIX(ENOENT));
}

// A writable mount writes no marker of another platform into the volume,
// and its unmount removes nothing the user has there.
TEST(VolumeHousekeeping, AWritableMountWritesNothingOfItsOwn) {
    auto session = std::make_shared<FakeSession>();
    session->addDirectory("/sub");
    session->addFile("/sub/._notes", "n");
    session->addFile("/.DS_Store", "user");
    // Counted before the fixture activates the volume, so a node added by activation shows as well
    // as one added or removed by unmount.
    const size_t nodes = session->nodes.size();
    VolumeFixture f(session);
    EXPECT_EQ(session->nodes.size(), nodes);
    ASSERT_TRUE(f.unmount().ok());
    EXPECT_EQ(session->nodes.size(), nodes);
    // The count alone would miss a file that was overwritten, hence the look at its contents.
    EXPECT_EQ(session->contents("/.DS_Store"), "user");
    EXPECT_TRUE(session->has("/sub/._notes"));

    // A read-only session refuses every change.
    auto readOnly = std::make_shared<FakeSession>(true);
    VolumeFixture r(readOnly);
    // The root is the single node, so activation has added nothing here either.
    EXPECT_EQ(readOnly->nodes.size(), 1u);
    EXPECT_EQ(r.volume->requestedMountOptions(), kMountOptionReadOnly);
    auto refused = r.create("x", ItemType::file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(errnoForError(refused.error()), EROFS);
}

}  // namespace
}  // namespace fsextension_test
