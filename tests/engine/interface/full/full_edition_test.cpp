/*
 * Checks what the storage policy permits in the full edition: writable mounts, SMB access and
 * container changes, with the location and descriptor gates letting everything through. Writing a
 * backup still has conditions of its own, which the later tests probe through backupOutcome.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"

namespace tessarine {
namespace {

using testing::LoopMount;
using testing::ScopedMainThread;
using testing::TemporaryFolder;

TEST(FullEdition, ValuesLiftTheLimits) {
    EXPECT_EQ(StorageBuildPolicy::edition(), Edition::full);
    EXPECT_FALSE(StorageBuildPolicy::readOnlyMountsOnly());
    EXPECT_TRUE(StorageBuildPolicy::allowsSMBStorageAccess());
    EXPECT_TRUE(StorageBuildPolicy::allowsContainerMutations());
    EXPECT_FALSE(StorageBuildPolicy::effectiveReadOnly(false));
    // The edition does not force read-only, but a caller who asks for it still gets it.
    EXPECT_TRUE(StorageBuildPolicy::effectiveReadOnly(true));
    EXPECT_NO_THROW(StorageBuildPolicy::requireContainerMutation());
}

TEST(FullEdition, VettingGatesPassAtOnceEvenOnTheMainThread) {
    ScopedMainThread mainThread;
    auto smb = *StorageURL::parse("smb://server/share/s.tvc");
    EXPECT_NO_THROW(StorageBuildPolicy::requireLocalURL(smb));
    EXPECT_NO_THROW(StorageBuildPolicy::requireLocalFileURL(smb));
    EXPECT_NO_THROW(StorageBuildPolicy::requireLocalDirectoryURL(smb));
    // -1 can never be an open descriptor, so passing here shows that the gate does not depend on
    // inspecting it.
    EXPECT_NO_THROW(StorageBuildPolicy::requireLocalDescriptor(-1));
    EXPECT_NO_THROW(StorageBuildPolicy::requireReadDescriptor(-1));
}

// Turns the outcome into one number: 0 for success or the code of the PlatformError. An exception
// of another type is not caught and fails the test.
int backupOutcome(const std::vector<uint8_t>& data, const StorageURL& url) {
    try {
        StorageBuildPolicy::writeNewLocalBackup(data, url);
        return 0;
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
}

TEST(FullEdition, BackupChecksStillHold) {
    TemporaryFolder folder;
    std::vector<uint8_t> data{1, 2, 3};
    EXPECT_EQ(backupOutcome(data, StorageURL::fileURL(folder.file("b.kbb"))), 0);
    // The call above created this file, and an existing backup is not overwritten. The order of
    // these two calls matters.
    EXPECT_EQ(backupOutcome(data, StorageURL::fileURL(folder.file("b.kbb"))), EEXIST);
    // Empty data is refused even with a good name; the next case has good data but the wrong
    // extension.
    EXPECT_EQ(backupOutcome({}, StorageURL::fileURL(folder.file("c.kbb"))), EINVAL);
    EXPECT_EQ(backupOutcome(data, StorageURL::fileURL(folder.file("c.txt"))), EINVAL);
    // Declared this late so that the earlier calls do not run as the main thread. The name d.kbb
    // is new and valid, which leaves the thread as the only reason for EDEADLK.
    ScopedMainThread mainThread;
    EXPECT_EQ(backupOutcome(data, StorageURL::fileURL(folder.file("d.kbb"))), EDEADLK);
}

TEST(FullEdition, BackupFolderIsNotVetted) {
    // Loop devices are not available everywhere, so the test is skipped with the reason given.
    if (auto reason = LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    LoopMount loop;
    ASSERT_TRUE(loop.ready()) << "could not attach and mount a loop device";
    EXPECT_EQ(backupOutcome({9}, StorageURL::fileURL(loop.mountPoint() + "/b.kbb")), 0);
    struct stat status {};
    // Confirms that the backup really exists on the mounted volume, beyond the call having
    // reported success.
    EXPECT_EQ(stat((loop.mountPoint() + "/b.kbb").c_str(), &status), 0);
}

}  // namespace
}  // namespace tessarine
