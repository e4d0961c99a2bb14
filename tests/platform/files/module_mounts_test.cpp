/*
 * Runs mountinfo text through the filter that keeps mounts of type fuse.tessarine, then checks who
 * owns such a mount and whether it lies below a given root. Fixed lines cover the rules, and the
 * last test reads this process's real table. A table's mounts and its wellFormed flag are separate
 * answers: a bad line clears the flag but does not discard the mounts around it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files/module_mounts.h"

namespace tessarine {
namespace {

const std::string kModuleLine =
    "80 25 0:52 / /media/u/Box rw,nosuid,nodev - fuse.tessarine /home/u/Box.tvc rw,user_id=1000,group_id=1000";
// Carries the same user_id as the module line, so the type alone tells the two apart.
const std::string kOtherFuseLine = "81 25 0:53 / /mnt/x rw - fuse.sshfs host:/ rw,user_id=1000";
const std::string kRootLine = "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw";

// Keeps table order, so the comparisons also check that the filter does not reorder mounts.
std::vector<std::string> pointsOf(const ModuleMounts& found) {
    std::vector<std::string> points;
    for (const MountEntry& entry : found.mounts) points.push_back(entry.mountPoint);
    return points;
}

TEST(ModuleMounts, KeepOnlyTheModulesTypeAndTellWhetherEveryLineWasRead) {
    const std::string second = "82 25 0:54 / /media/u/Other rw - fuse.tessarine /home/u/O.tva rw,user_id=1000";
    const struct {
        std::string text;
        std::vector<std::string> points;
        // False once a line cannot be parsed, and an empty line between two others counts as such.
        // Empty text has no lines and stays well formed.
        bool wellFormed;
    } rows[] = {
        {"", {}, true},
        {kRootLine + "\n" + kOtherFuseLine + "\n", {}, true},
        {kRootLine + "\n" + kModuleLine + "\n" + second + "\n", {"/media/u/Box", "/media/u/Other"}, true},
        {kModuleLine, {"/media/u/Box"}, true},  // no line break after the last line
        {kModuleLine + "\nnot a mountinfo line\n" + second, {"/media/u/Box", "/media/u/Other"}, false},
        {kRootLine + "\n\n" + kModuleLine + "\n", {"/media/u/Box"}, false},
    };
    for (const auto& row : rows) {
        const ModuleMounts found = moduleMountsInMountInfo(row.text);
        EXPECT_EQ(pointsOf(found), row.points) << row.text;
        EXPECT_EQ(found.wellFormed, row.wellFormed) << row.text;
    }
    const ModuleMounts one = moduleMountsInMountInfo(kModuleLine);
    ASSERT_EQ(one.mounts.size(), 1u);
    EXPECT_TRUE(isModuleMount(one.mounts[0]));
    EXPECT_EQ(one.mounts[0].source, "/home/u/Box.tvc");
    EXPECT_EQ(one.mounts[0].superOption("user_id"), "1000");
}

TEST(ModuleMounts, OwnerIsTheFuseUserIdAndOnlyTheUsersOwnModuleMountsBelowTheRootCount) {
    const struct {
        std::string line;
        // Taken from user_id whatever the FUSE type, so the sshfs row has owner 1000 and the
        // fuseblk row owner 0. The number must be complete and fit uid_t: "1000x", an empty value
        // and 99999999999, which is above the 32-bit maximum of 4294967295, give no owner, and
        // group_id is no substitute.
        std::optional<uid_t> owner;
        bool users;  // a module mount of user 1000
        // Needs the type, the owner and the place together. /elsewhere/G fails on place alone, and
        // /media/u itself is not below /media/u.
        bool below;  // ... below /media/u
    } rows[] = {
        {kModuleLine, 1000, true, true},
        {kOtherFuseLine, 1000, false, false},  // another FUSE type
        {kRootLine, std::nullopt, false, false},
        {"82 25 0:54 / /media/u/B rw - fuse.tessarine /s/b.tvc rw,user_id=1001", 1001, false, false},
        {"83 25 0:55 / /media/u/C rw - fuse.tessarine /s/c.tvc rw,group_id=1000", std::nullopt, false, false},
        {"84 25 0:56 / /media/u/D rw - fuse.tessarine /s/d.tvc rw,user_id=1000x", std::nullopt, false, false},
        {"85 25 0:57 / /media/u/E rw - fuse.tessarine /s/e.tvc rw,user_id=", std::nullopt, false, false},
        {"86 25 0:58 / /media/u/F rw - fuse.tessarine /s/f.tvc rw,user_id=99999999999", std::nullopt, false, false},
        {"87 25 0:59 / /elsewhere/G rw - fuse.tessarine /s/g.tvc rw,user_id=1000", 1000, true, false},
        {"88 25 0:60 / /media/u rw - fuse.tessarine /s/h.tvc rw,user_id=1000", 1000, true, false},  // the root itself
        {"89 25 0:61 / /media/root rw - fuseblk /dev/sdb1 rw,user_id=0,group_id=0", 0, false, false},
    };
    for (const auto& row : rows) {
        const std::optional<MountEntry> entry = parseMountInfoLine(row.line);
        ASSERT_TRUE(entry) << row.line;
        EXPECT_EQ(fuseMountOwner(*entry), row.owner) << row.line;
        EXPECT_EQ(isUserModuleMount(*entry, 1000), row.users) << row.line;
        EXPECT_EQ(isUserModuleMountBelow(*entry, 1000, "/media/u"), row.below) << row.line;
    }
}

TEST(ModuleMounts, ThisProcessTableReads) {
    const std::optional<ModuleMounts> table = currentModuleMounts();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->wellFormed);
    // The machine may have no such mounts, in which case the loop runs zero times and the test
    // still passes.
    for (const MountEntry& entry : table->mounts) EXPECT_EQ(entry.fileSystemType, kModuleMountType);
}

}  // namespace
}  // namespace tessarine
