/*
 * Checks the mount listing and the two unmount calls of the mount tools, mostly against a mount
 * table made by hand. A MountToolContext carries the mount root, the user id and the scan that
 * answers the table, so the scripted cases touch no mount and need no privilege. The last test
 * leaves the scan at its default and works on real tmpfs mounts, so it is skipped unless it runs
 * as root.
 */
#include <gtest/gtest.h>

#include "app/runtime/tool_output.h"
#include "app/volumes/system/mount_tools.h"
#include "tests/app/volumes/system/mount_test_support.h"

namespace {

using tessarine::MountToolContext;
using Entry = tessarine::KernelMountTable::Entry;

Entry moduleMount(std::string point, std::string source, uint32_t owner, bool readOnly) {
    Entry entry;
    entry.point = std::move(point);
    entry.source = std::move(source);
    entry.filesystem = "tessarine";
    entry.owner = owner;
    entry.mountFlags = readOnly ? tessarine::KernelMountTable::kReadOnly : 0;
    return entry;
}

// The scan keeps its own copy of the entries, so it answers the same table each time, also after
// the caller's vector is gone.
MountToolContext scripted(std::vector<Entry> entries, std::string root = "/media/u", uid_t user = 1000) {
    MountToolContext context;
    context.mountRoot = std::move(root);
    context.user = user;
    context.scan = [entries] { return entries; };
    return context;
}

TEST(MountToolHandlers, ListsOnlyThisUsersModuleMountsBelowTheRoot) {
    const std::vector<Entry> entries = {
        moduleMount("/media/u/Vault", "/srv/a on b.tvc", 1000, true),
        moduleMount("/media/u/Other user", "/srv/other.tvc", 1001, false),
        moduleMount("/mnt/outside", "/srv/outside.tvc", 1000, false),
        moduleMount("/media/u", "/srv/root-itself.tvc", 1000, false),
        moduleMount("/media/u/Tab\there (2)", "/srv/x\\y.tvc", 1000, false),
    };
    Entry kernel = moduleMount("/media/u/Kernel", "/dev/loop3", 1000, false);
    kernel.filesystem = "ext4";
    auto all = entries;
    all.push_back(kernel);
    // Two of six entries stay. The others fall to one rule each: owner 1001, a point outside the
    // root, the root itself, which is not below itself, and a filesystem other than "tessarine".
    // Spaces, the tab and the backslash must come through unchanged.
    const std::vector<tessarine::ExistingFSKitMount> expected = {{"/srv/a on b.tvc", "/media/u/Vault", true},
                                                                 {"/srv/x\\y.tvc", "/media/u/Tab\there (2)", false}};
    EXPECT_EQ(tessarine::listModuleMounts(scripted(all)), expected);
}

TEST(MountToolHandlers, UnmountRefusesWhatIsNotOurs) {
    const auto context = scripted({moduleMount("/media/u/Theirs", "/s/t.tvc", 1001, false),
                                   moduleMount("/mnt/outside", "/s/o.tvc", 1000, false)});
    const struct {
        const char* point;
        const char* why;
    } cases[] = {
        {"/media/u/Theirs", "not a mount of this user below the mount root"},
        {"/mnt/outside", "not a mount of this user below the mount root"},
        {"/media/u/Missing", "not mounted"},
    };
    // Both calls must give the same reason; only the text before it differs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const std::string reason = std::string(c.point) + ": " + c.why;
        EXPECT_EQ(tessarine::unmountVolume(c.point, false, context), tessarine::UnmountFailure{"umount: " + reason});
        EXPECT_EQ(tessarine::unmountVolumeAndFolder(c.point, true, context),
                  tessarine::UnmountFailure{"Unmount of " + std::string(c.point) + " failed: diskutil: " + reason});
    }
}

TEST(MountToolHandlers, UnmountsAKernelMountBelowTheRoot) {
    if (auto reason = system_test::rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    system_test::Folder root;
    const std::string point = root.sub("with space");
    std::filesystem::create_directories(point);
    MountToolContext context;
    context.mountRoot = root.path();
    context.user = 0;
    {
        // After the unmount under test succeeds, the guard still counts itself as mounted; its
        // destructor's umount2 then fails without effect.
        auto mount = system_test::KernelMount::tmpfs(point);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(tessarine::unmountVolume(point, false, context), std::nullopt);
        // A second unmount finds nothing there and must report that, not succeed quietly.
        EXPECT_NE(tessarine::unmountVolume(point, false, context), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_directory(point)) << "umount keeps the folder";
    }
    {
        auto mount = system_test::KernelMount::tmpfs(point);
        ASSERT_TRUE(mount.mounted());
        const std::optional<tessarine::UnmountFailure> failed = tessarine::unmountVolumeAndFolder(point, true, context);
        // The streamed reason is evaluated only when the expectation fails, so the optional holds
        // a value whenever it is dereferenced.
        EXPECT_FALSE(failed) << failed->reason;
        bool still = false;
        for (const auto& entry : tessarine::KernelMountTable::scan()) still |= entry.point == point;
        EXPECT_FALSE(still);
        // The disk tool takes the empty folder it unmounted below the root away.
        EXPECT_FALSE(std::filesystem::exists(point));
    }
}

}  // namespace
