#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/volumes/system/cli_storage_eject.h"
#include "tests/app/volumes/system/system_test_support.h"

namespace tessarine {
namespace {

using testing::await;
using testing::posixCodeOf;

// The descriptors of this process open on `path`.
size_t descriptorsOn(const std::string& path) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        count += std::filesystem::read_symlink(entry.path(), ignored) == path;
    }
    return count;
}

// A mount table of the test's own: the unmount removes the entry.
struct EjectTable {
    std::mutex lock;
    std::vector<CLIStorageEject::NativeMount> mounts;
    int unmounts = 0;

    CLIStorageEject::MountScan scan() {
        return [this] {
            std::lock_guard<std::mutex> guard(lock);
            return mounts;
        };
    }
    CLIStorageEject::Unmount unmount(bool refuse = false) {
        return [this, refuse](StorageURL point) -> QCoro::Task<void> {
            ++unmounts;
            if (refuse) throw PlatformError::posix(EPERM);
            std::lock_guard<std::mutex> guard(lock);
            std::erase_if(mounts, [&](const auto& m) { return m.point == point.path(); });
            co_return;
        };
    }
};

struct EjectFiles {
    testing::VolumeTestFolder folder;
    std::string storage = folder.path() + "/s.tvc";
    EjectFiles() { testing::makeContainer(storage); }
};

CLIStorageEject::MarkTest noMarkIsOurs() {
    return [](std::string_view) { return false; };
}

TEST(CLIStorageEject, EjectsVerifiesAndClosesTheStorageFile) {
    EjectFiles files;
    EjectTable table;
    table.mounts = {{"/media/u/S", files.storage, 0, 91}, {"/media/u/T", "/dev/loop9", 0, 92}};
    const CLIStorageEject::DeviceMap devices{{"/dev/loop9", files.folder.path() + "/other.tvc"}};
    std::ofstream(files.folder.path() + "/other.tvc") << "y";

    testing::Outcome<void> ejected =
        await(CLIStorageEject::run("/media/u/S", devices, noMarkIsOurs(), table.unmount(), table.scan()));
    EXPECT_TRUE(ejected.done) << testing::describeError(ejected.error);
    EXPECT_EQ(table.unmounts, 1);
    EXPECT_EQ(table.mounts.size(), 1u);
    EXPECT_EQ(descriptorsOn(files.storage), 0u);
}

TEST(CLIStorageEject, FailuresKeepTheOrderAndAlwaysClose) {
    EjectFiles files;
    {
        // No module mount on the path: nothing is ejected.
        EjectTable table;
        table.mounts = {{"/media/u/S", files.storage, 0, 91}};
        EXPECT_EQ(
            posixCodeOf(
                await(CLIStorageEject::run("/media/u/X", {}, noMarkIsOurs(), table.unmount(), table.scan())).error),
            EINVAL);
        EXPECT_EQ(table.unmounts, 0);
    }
    {
        // A loop device the map does not know.
        EjectTable table;
        table.mounts = {{"/media/u/S", "/dev/loop7", 0, 91}};
        EXPECT_EQ(
            posixCodeOf(
                await(CLIStorageEject::run("/media/u/S", {}, noMarkIsOurs(), table.unmount(), table.scan())).error),
            EIO);
        EXPECT_EQ(table.unmounts, 0);
    }
    {
        // The unmount is refused: that error, and the file is closed all the same.
        EjectTable table;
        table.mounts = {{"/media/u/S", files.storage, 0, 91}};
        EXPECT_EQ(
            posixCodeOf(
                await(CLIStorageEject::run("/media/u/S", {}, noMarkIsOurs(), table.unmount(true), table.scan())).error),
            EPERM);
        EXPECT_EQ(table.mounts.size(), 1u);
    }
    {
        // Another mount still serves the same file (a hard link): EBUSY after the unmount.
        EjectTable table;
        const std::string link = files.folder.path() + "/link.tvc";
        std::filesystem::create_hard_link(files.storage, link);
        table.mounts = {{"/media/u/S", files.storage, 0, 91}, {"/media/u/L", link, 0, 93}};
        EXPECT_EQ(
            posixCodeOf(
                await(CLIStorageEject::run("/media/u/S", {}, noMarkIsOurs(), table.unmount(), table.scan())).error),
            EBUSY);
        EXPECT_EQ(table.unmounts, 1);
    }
    {
        // A mount that went away between the two scans of the backing.
        int scans = 0;
        CLIStorageEject::MountScan vanishing = [&] {
            return ++scans == 1 ? std::vector<CLIStorageEject::NativeMount>{{"/media/u/S", files.storage, 0, 91}}
                                : std::vector<CLIStorageEject::NativeMount>{{"/media/u/S", files.storage, 0, 95}};
        };
        EjectTable table;
        EXPECT_EQ(posixCodeOf(
                      await(CLIStorageEject::run("/media/u/S", {}, noMarkIsOurs(), table.unmount(), vanishing)).error),
                  EBUSY);
        EXPECT_EQ(table.unmounts, 0);
    }
    EXPECT_EQ(descriptorsOn(files.storage), 0u);
}

// The mount table keeps the name the file had at the mount: once a folder
// above it is renamed, or for a source that names no file, the mount still
// ejects, with nothing opened.
TEST(CLIStorageEject, AMountWhoseSourceLeadsNowhereStillEjects) {
    EjectFiles files;
    const std::string before = files.folder.path() + "/before", after = files.folder.path() + "/after";
    std::filesystem::create_directory(before);
    std::filesystem::rename(files.storage, before + "/s.tvc");
    std::filesystem::rename(before, after);
    for (const std::string& source : {before + "/s.tvc", std::string("tessarine")}) {
        SCOPED_TRACE(source);
        EjectTable table;
        table.mounts = {{"/media/u/S", source, 0, 91}};
        testing::Outcome<void> ejected =
            await(CLIStorageEject::run("/media/u/S", {}, noMarkIsOurs(), table.unmount(), table.scan()));
        EXPECT_TRUE(ejected.done) << testing::describeError(ejected.error);
        EXPECT_EQ(table.unmounts, 1);
        EXPECT_TRUE(table.mounts.empty());
        EXPECT_EQ(descriptorsOn(after + "/s.tvc"), 0u);
    }
    // A refused unmount of such a mount is still reported.
    EjectTable table;
    table.mounts = {{"/media/u/S", before + "/s.tvc", 0, 91}};
    EXPECT_EQ(
        posixCodeOf(
            await(CLIStorageEject::run("/media/u/S", {}, noMarkIsOurs(), table.unmount(true), table.scan())).error),
        EPERM);
}

TEST(CLIStorageEject, SourcesResolveThroughTheDeviceMapPathsAndFileURLs) {
    const CLIStorageEject::DeviceMap devices{{"/dev/loop3", "/s/three.tvc"}};
    EXPECT_EQ(CLIStorageEject::sourcePath("/dev/loop3", devices), "/s/three.tvc");
    EXPECT_EQ(CLIStorageEject::sourcePath("/s/a.tvc", devices), "/s/a.tvc");
    EXPECT_EQ(CLIStorageEject::sourcePath("file:///s/b.tvc", devices), "/s/b.tvc");
    EXPECT_EQ(CLIStorageEject::sourcePath("tessarine", devices), std::nullopt);
    EXPECT_THROW(CLIStorageEject::sourcePath("/dev/loop4", devices), PlatformError);
}

}  // namespace
}  // namespace tessarine
