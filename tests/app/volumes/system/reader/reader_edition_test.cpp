/*
 * Builds the live system as the reader edition configures it and checks that storages stay
 * unwritten: the SMB setting reads false although true is stored, claiming a busy mark fails with
 * a policy error, and clearing one returns false. The second test prepares a command-line eject
 * from a made-up mount list and checks how the storage file is opened. Both work in a temporary
 * folder and need no real mount.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/system/cli_storage_eject.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "tests/app/volumes/system/system_test_support.h"

namespace tessarine {
namespace {

using testing::await;

TEST(LiveSystemInTheReaderEdition, NoSMBWritesNoClaimsNoMarkChanges) {
    testing::VolumeTestFolder folder;
    LiveSystemOptions options;
    options.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
    options.recentContainersFile = std::filesystem::path(folder.path()) / "recents.json";
    // True is stored before the options are moved away, so the false read below comes from the
    // edition and not from an absent default.
    options.defaults->set(UserDefaults::kAllowSMBStorageWrites, true);
    VolumeManagerSystem system = makeLiveVolumeManagerSystem(std::move(options));
    EXPECT_FALSE(system.user->allowSMBWrites());

    // Neither member opens the file: a path that does not exist shows it.
    const std::string missing = folder.path() + "/missing.tvc";
    testing::Outcome<void> claimed = await(system.storageFile->claimBusyTVC(
        StorageURL::fileURL(missing), StorageSourceAccess{}, "M:Other", "M:Mine", std::vector<uint8_t>(32)));
    ASSERT_TRUE(claimed.error);
    try {
        std::rethrow_exception(claimed.error);
    } catch (const StorageBuildPolicyError& error) {
        EXPECT_EQ(error.kind(), StorageBuildPolicyError::Kind::readOnlyEdition);
    } catch (...) {
        ADD_FAILURE() << testing::describeError(claimed.error);
    }
    testing::Outcome<bool> cleared = await(system.storageFile->clearOwnedBusyMark(missing, "M:Mine", std::nullopt));
    EXPECT_FALSE(cleared.error) << testing::describeError(cleared.error);
    // With value_or(true) a missing result fails as well; it takes a returned false to pass.
    EXPECT_FALSE(cleared.value.value_or(true));
}

TEST(LiveSystemInTheReaderEdition, CommandLineEjectOpensReadOnlyAndLeavesTheMark) {
    testing::VolumeTestFolder folder;
    const std::string storage = folder.path() + "/s.tvc";
    std::ofstream(storage) << std::string(8192, 'x');
    std::vector<CLIStorageEject::NativeMount> mounts{{"/media/u/S", storage, 0, 91}};
    CLIStorageEject::MountScan scan = [&] { return mounts; };
    std::optional<CLIStorageEject::Backing> backing;
    // The optional lets the backing be built on the other thread and still outlive it.
    testing::offMainThread([&] { backing.emplace("/media/u/S", CLIStorageEject::DeviceMap{}, scan); });
    // F_GETFL also returns status flags, so O_ACCMODE masks them off before the comparison.
    EXPECT_EQ(::fcntl(backing->descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
    // No mark is read: the file is no container, and the mount is even still there.
    EXPECT_NO_THROW(testing::offMainThread([&] {
        CLIStorageEject::clearOwnInUseMark(
            *backing, {}, [](std::string_view) { return true; }, scan);
    }));
}

}  // namespace
}  // namespace tessarine
