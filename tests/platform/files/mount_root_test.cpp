/*
 * Checks how the mount root is chosen, which roots belong to a uid, and how parsed mountinfo lines
 * compare with findmnt. The root comes from the environment variable first, then an absolute
 * setting, then a default that depends on whether the process runs as root. Roots for a uid come
 * from the password database, where an empty list means an unknown user and an empty optional
 * means that the lookup itself failed. The findmnt comparison needs root and tolerates other tests
 * that mount at the same time.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"
#include "tests/guard/runtime/no_descriptors_left.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_tmpfs.h"

namespace tessarine {
namespace {

using testing::ScopedEnvironment;

// getpwuid returns static storage that a later lookup may overwrite, so the name is copied into
// the result. A uid without an entry gives an empty string.
std::string effectiveUserName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "";
}

TEST(MountRoot, EnvironmentThenSettingThenTheUsersDefault) {
    ScopedEnvironment environment;
    // The variable wins over the setting passed in, and its trailing slash is dropped.
    environment.set("TESSARINE_MOUNT_ROOT", "/srv/volumes/");
    EXPECT_EQ(mountRoot(std::string("/elsewhere")), "/srv/volumes");
    // A relative root is the one the user typed, from the working folder.
    const std::string working = std::filesystem::current_path().string();
    // Joined to the working folder and then normalized, so "relative/./root/" becomes the working
    // folder plus "/relative/root".
    environment.set("TESSARINE_MOUNT_ROOT", "relative/./root/");
    EXPECT_EQ(mountRoot(std::string("/from/setting//")), working + "/relative/root");
    environment.set("TESSARINE_MOUNT_ROOT", "../up");
    EXPECT_EQ(mountRoot(std::nullopt), std::filesystem::current_path().parent_path().string() + "/up");
    environment.set("TESSARINE_MOUNT_ROOT", nullptr);
    EXPECT_EQ(mountRoot(std::string("/from/setting//")), "/from/setting");
    // A relative setting, unlike a relative environment value, is not resolved; it is passed over
    // for the default, as the "not/absolute" case below shows.
    EXPECT_NE(mountRoot(std::string("relative/setting")), "relative/setting");

    environment.set("HOME", "/home/someone/");
    environment.set("SUDO_USER", nullptr);
    // Root gets a folder in /media named after the user, anyone else a Tessarine folder in HOME.
    // The trailing slash of HOME must not leave a double slash.
    const std::string fallback = ::geteuid() == 0 ? "/media/" + effectiveUserName() : "/home/someone/Tessarine";
    EXPECT_EQ(mountRoot(std::nullopt), fallback);
    EXPECT_EQ(mountRoot(std::string("not/absolute")), fallback);
    environment.set("SUDO_USER", "alice");
    EXPECT_EQ(mountRoot(std::nullopt), ::geteuid() == 0 ? "/media/alice" : "/home/someone/Tessarine")
        << "SUDO_USER names the user only under sudo (as root)";
}

TEST(MountRoot, ServiceRootsComeFromThePasswordDatabase) {
    const passwd* root = ::getpwuid(0);
    ASSERT_TRUE(root);
    const std::string home = root->pw_dir;
    // Order matters in this comparison: the /media folder comes first, then the one in the home
    // folder.
    EXPECT_EQ(mountRootsOfUser(0),
              (std::vector<std::string>{"/media/" + std::string(root->pw_name), home + "/Tessarine"}));
    EXPECT_EQ(mountRootsOfUser(4'000'000'123u), std::vector<std::string>{}) << "an unknown uid has no roots";
    // A lookup that fails for want of a descriptor is no answer, not "no
    // roots", also where NSS goes on to a source that does not know the user
    // ("files systemd"). Root may still be answered (systemd knows it).
    std::optional<uid_t> listed;
    // Picks the first listed user other than root and uid 65534. This has to happen before
    // descriptors run out, since the listing itself needs them.
    for (::setpwent(); const passwd* entry = ::getpwent();)
        if (entry->pw_uid != 0 && entry->pw_uid != 65534) {
            listed = entry->pw_uid;
            break;
        }
    ::endpwent();
    // Declared outside the block so that the answers outlive it and are checked once descriptors
    // are free again.
    std::optional<std::vector<std::string>> listedRoots, unknownRoots, rootRoots;
    {
        testing::NoDescriptorsLeft exhausted;
        if (listed) listedRoots = mountRootsOfUser(*listed);
        unknownRoots = mountRootsOfUser(4'000'000'123u);
        rootRoots = mountRootsOfUser(0);
    }
    if (listed) {
        EXPECT_EQ(listedRoots, std::nullopt) << "uid " << *listed;
    }
    EXPECT_EQ(unknownRoots, std::nullopt);
    // Accepts an empty optional or a filled list. The one answer refused is an empty list, which
    // would claim that root has no roots.
    EXPECT_NE(rootRoots, std::vector<std::string>{}) << "root is answered rightly or not at all";
    EXPECT_TRUE(mountRootsOfUser(0)) << "answers again once descriptors are free";

    struct Row {
        const char* path;
        const char* root;
        bool below;
    };
    // The comparison goes by whole path components and is strict: /media/alicex/vol is not below
    // /media/alice although the text begins the same, and a root is not below itself, with or
    // without a trailing slash.
    for (const Row& row :
         {Row{"/media/alice/vol", "/media/alice", true}, Row{"/media/alice/vol", "/media/alice/", true},
          Row{"/media/alice", "/media/alice", false}, Row{"/media/alicex/vol", "/media/alice", false},
          Row{"/media/alice/", "/media/alice", false}, Row{"/x", "/", true}, Row{"/", "/", false}})
        EXPECT_EQ(liesBelow(row.path, row.root), row.below) << row.path << " under " << row.root;
}

TEST(MountInfo, AgreesWithFindmntAlsoForSpacesAndTabs) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the test's tmpfs needs root";
    if (!testing::programExists("findmnt")) GTEST_SKIP() << "findmnt is missing";
    testing::TemporaryFolder folder;
    // Both mounts are read-only and share a source name that contains a space, so escapes are
    // tested in the source field as well as in the mount point.
    testing::ScopedTmpfs spaced(folder.file("with space"), "size=1m,mode=0755", MS_RDONLY | MS_NOSUID,
                                "tessarine test");
    testing::ScopedTmpfs tabbed(folder.file("with\ttab"), "size=2m", MS_RDONLY | MS_NOSUID, "tessarine test");
    ASSERT_TRUE(spaced.mounted() && tabbed.mounted());

    // Other tests mount and unmount meanwhile and mount IDs are reused: only
    // lines that read the same before and after findmnt are compared.
    auto readTable = [] {
        // Whole lines are kept, so a mount that changed an option or reused an ID between the two
        // readings drops out of the comparison.
        std::ifstream table("/proc/self/mountinfo");
        std::set<std::string> lines;
        for (std::string line; std::getline(table, line);) lines.insert(line);
        return lines;
    };
    const std::set<std::string> before = readTable();
    std::string output;
    // --list gives a flat array instead of nested children, and -v leaves the bracketed folder off
    // the source of bind mounts, which would otherwise differ from the mountinfo source field.
    ASSERT_EQ(testing::runProgram(
                  {"findmnt", "--json", "--list", "-v", "-o", "ID,TARGET,SOURCE,FSTYPE,VFS-OPTIONS,FS-OPTIONS,MAJ:MIN"},
                  &output),
              0);
    const std::set<std::string> after = readTable();
    std::map<int, nlohmann::json> expected;
    const auto listing = nlohmann::json::parse(output);
    // Keyed by mount ID because mount points can repeat when one mount covers another.
    for (const auto& item : listing.at("filesystems")) expected[item.at("id").get<int>()] = item;

    size_t compared = 0, ours = 0;
    for (const std::string& line : before) {
        if (!after.count(line)) continue;
        const auto entry = parseMountInfoLine(line);
        ASSERT_TRUE(entry) << line;
        const auto found = expected.find(entry->mountID);
        if (found == expected.end()) continue;  // mounted or unmounted by another test meanwhile
        const auto& item = found->second;
        EXPECT_EQ(entry->mountPoint, item.at("target").get<std::string>()) << line;
        EXPECT_EQ(entry->source, item.at("source").get<std::string>()) << line;
        EXPECT_EQ(entry->fileSystemType, item.at("fstype").get<std::string>()) << line;
        EXPECT_EQ(entry->mountOptions, item.at("vfs-options").get<std::string>()) << line;
        EXPECT_EQ(entry->superOptions, item.at("fs-options").get<std::string>()) << line;
        EXPECT_EQ(std::to_string(entry->major) + ":" + std::to_string(entry->minor),
                  item.at("maj:min").get<std::string>())
            << line;
        // Counted because the two continue statements above could otherwise skip each line and let
        // the test pass without comparing anything.
        ++compared;
        if (entry->mountPoint == spaced.point() || entry->mountPoint == tabbed.point()) {
            ++ours;
            EXPECT_TRUE(entry->readOnly());
            EXPECT_EQ(entry->source, "tessarine test");
            // The kernel shows a tmpfs size in KiB: size=1m reads back as 1024k and size=2m as
            // 2048k.
            EXPECT_EQ(entry->superOption("size"), entry->mountPoint == spaced.point() ? "1024k" : "2048k");
        }
    }
    EXPECT_GT(compared, 0u);
    // Both of the test's own mounts exist throughout the two readings, so neither may be filtered
    // out.
    EXPECT_EQ(ours, 2u);
}

TEST(MountInfo, OptionListsAndKeyedSuperOptions) {
    const auto entry = parseMountInfoLine(
        "50 27 0:45 / /media/alice/V rw,nosuid,nodev,relatime - fuse.tessarine /s/x.tvc ro,user_id=1000,group_id=1000");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->mountOptions, "rw,nosuid,nodev,relatime");
    EXPECT_EQ(entry->superOptions, "ro,user_id=1000,group_id=1000");
    // The mount options say rw and the superblock options say ro; one of the two is enough.
    EXPECT_TRUE(entry->readOnly()) << "read-only at the superblock";
    EXPECT_EQ(entry->superOption("user_id"), "1000");
    // Keys match whole, so "user" does not find user_id.
    EXPECT_EQ(entry->superOption("user"), std::nullopt);
    EXPECT_EQ(entry->root, "/");
    // Both ro_x and errors=ro contain "ro", but neither is the option itself, so the mount stays
    // writable.
    const auto writable = parseMountInfoLine("51 27 0:46 / /m rw,ro_x - ext4 /dev/vdb rw,errors=ro");
    ASSERT_TRUE(writable);
    EXPECT_FALSE(writable->readOnly());
    const auto folder = parseMountInfoLine("52 27 8:1 /srv/a\\040b /m2 rw - ext4 /dev/sda1 rw");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->root, "/srv/a b") << "a bind of a folder, its escapes decoded";
}

}  // namespace
}  // namespace tessarine
