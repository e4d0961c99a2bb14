// Which mounted volumes the sidebar serves: the mount table's storage volumes
// of this user below the mount root, and the snapshot's native inner volumes
// that the kernel shows mounted from their devices.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "findersync/volume_sidebar_discovery.h"
#include "platform/files/mount_table.h"
#include "tests/findersync/fake_storage_mount.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Volumes count only strictly below this path. A mount on the root itself is left out, as the
// first test shows with its last table line.
const std::string kRoot = "/run/media/u";
const Uuid kDiscoveryToken = Uuid::parse("5D1A7C3E-0B2F-4E6D-8A9B-1C2D3E4F5A6B").value();

// One mountinfo line; spaces in the point and source escaped as the kernel writes them.
std::string mountLine(int id, const std::string& point, const std::string& type, const std::string& source,
                      uid_t user = 1000) {
    // The kernel also escapes tabs, newlines and backslashes in this file, but here just the space
    // is handled, so the test paths must not contain the others.
    auto escaped = [](std::string text) {
        std::string out;
        for (char c : text) out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    };
    // The id also serves as the minor device number. The owner stands in the options after the
    // source, where FUSE puts it: mountLine(30, "/run/media/u/Work", "fuse.tessarine",
    // "/home/u/Work.tvc") gives "30 1 0:30 / /run/media/u/Work ro,nosuid - fuse.tessarine
    // /home/u/Work.tvc ro,user_id=1000,group_id=1000".
    return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + escaped(point) + " ro,nosuid - " + type + " " +
           escaped(source) + " ro,user_id=" + std::to_string(user) + ",group_id=1000\n";
}

// Ten table lines leave three volumes. Each dropped line breaks one condition and meets the
// others, so a condition that stops working shows up as one extra map entry.
TEST(SidebarScan, KeepsThisUsersStorageVolumesBelowTheRoot) {
    const std::string table = mountLine(30, kRoot + "/Work", "fuse.tessarine", "/home/u/Work.tvc") +
                              mountLine(31, kRoot + "/Url", "fuse.tessarine", "file:///home/u/Url%20Name.tva") +
                              mountLine(32, kRoot + "/Data/./", "fuse.tessarine", "/home/u/Data.tvc") +
                              mountLine(33, kRoot + "/Other", "fuse.tessarine", "/home/o/Other.tvc", 1001) +
                              mountLine(34, "/mnt/Outside", "fuse.tessarine", "/home/u/Outside.tvc") +
                              mountLine(35, kRoot + "/Tmp", "tmpfs", "/home/u/Tmp.tvc") +
                              mountLine(36, kRoot + "/Bare", "fuse.tessarine", "Bare.tvc") +
                              mountLine(37, kRoot + "/Remote", "fuse.tessarine", "file://server/share/x.tvc") +
                              mountLine(38, kRoot + "/Work", "fuse.tessarine", "file:///home/u/Later.tvc") +
                              mountLine(39, kRoot, "fuse.tessarine", "/home/u/Root.tvc");
    const VolumeSidebarSources sources = scanMountedStorages(table, kRoot, 1000);
    // The later line for one mount point wins, so Work names Later.tvc. The URL source is decoded
    // from "Url%20Name" to "Url Name", and the point "/Data/./" is keyed by its normal form
    // "/Data".
    const VolumeSidebarSources expected = {
        {kRoot + "/Work", {"/home/u/Later.tvc"}},
        {kRoot + "/Url", {"/home/u/Url Name.tva"}},
        {kRoot + "/Data", {"/home/u/Data.tvc"}},
    };
    EXPECT_EQ(sources, expected);
    // A file URL and a plain path name one source.
    EXPECT_EQ(
        scanMountedStorages(mountLine(40, kRoot + "/A", "fuse.tessarine", "file:///home/u/Work.tvc"), kRoot, 1000),
        scanMountedStorages(mountLine(40, kRoot + "/A", "fuse.tessarine", "/home/u/Work.tvc"), kRoot, 1000));
}

// Ports over a fixed snapshot, mount table and kernel answers.
struct FakeDiscovery {
    // Empty means that no snapshot could be loaded; discovery then has the table alone to go by.
    std::optional<VolumeSidebarSnapshot> snapshot;
    std::string table;
    // Kernel answers by the path asked for. A path without an entry gets no answer, so a native
    // volume there does not count.
    std::map<std::string, MountEntry> holding;

    // The lambdas hold a pointer to this object, so it must outlive the ports made from it. In
    // return, a field changed after this call is seen by the next discovery.
    VolumeSidebarDiscoveryPorts ports() const {
        VolumeSidebarDiscoveryPorts ports;
        ports.loadSnapshot = [this] { return snapshot; };
        ports.mountTable = [this] { return std::make_shared<const std::string>(table); };
        ports.mountHolding = [this](const std::string& path) -> std::optional<MountEntry> {
            const auto found = holding.find(path);
            if (found == holding.end()) return std::nullopt;
            return found->second;
        };
        ports.mountRoot = [] { return kRoot; };
        ports.user = 1000;
        return ports;
    }
};

// The point may differ from the path it is filed under in holding. That is how a test says that a
// path is just a folder on a file system mounted higher up.
MountEntry mountedFrom(const std::string& point, const std::string& source) {
    MountEntry entry;
    entry.mountPoint = point;
    entry.source = source;
    entry.fileSystemType = "ext4";
    return entry;
}

// Builds a storage without a saved password whose device is that of its first native mount, or
// none when the list is empty.
VolumeSidebarSnapshot::Storage nativeStorage(const std::string& point,
                                             std::vector<VolumeSidebarSnapshot::NativeMount> mounts) {
    // The order matters: a braced list is evaluated from left to right, so the front device is
    // copied out before the vector is moved from. With the fields swapped, or in a call with
    // parentheses, the front of an emptied vector could be read.
    return {point, false, mounts.empty() ? std::nullopt : std::optional<std::string>(mounts.front().device),
            std::move(mounts)};
}

// One broken rule costs the whole snapshot, not just the storage that breaks it, while the volumes
// found in the mount table stay as they are.
TEST(SidebarDiscovery, SnapshotsThatFailTheRulesAreDroppedAndTheScanKept) {
    const std::string table = mountLine(30, kRoot + "/Work", "fuse.tessarine", "/home/u/Work.tvc");
    // Version 1 is the default because it is the accepted one; a row passes another number to have
    // its snapshot refused.
    auto withStorages = [](std::vector<VolumeSidebarSnapshot::Storage> storages, int64_t version = 1) {
        VolumeSidebarSnapshot snapshot;
        snapshot.version = version;
        snapshot.authorizationToken = kDiscoveryToken;
        snapshot.storages = std::move(storages);
        return snapshot;
    };
    // A present but empty list is not the same as no list. The storages in the "five storages" row
    // carry no list at all, while this one claims native volumes and names none.
    VolumeSidebarSnapshot::Storage emptyNative{kRoot + "/N", false, std::nullopt,
                                               std::vector<VolumeSidebarSnapshot::NativeMount>{}};
    // The mount points all differ and no devices are named, so nothing but the number of storages
    // can get this snapshot dropped.
    std::vector<VolumeSidebarSnapshot::Storage> five;
    for (int i = 0; i < 5; ++i) five.push_back({kRoot + "/S" + std::to_string(i), false, std::nullopt, std::nullopt});
    // The two "twice" rows each repeat one thing: the first shares a device between different
    // mount points, the second shares a mount point between different devices. The last row is the
    // counterpart, showing that a snapshot without storages is valid and is kept.
    const struct {
        const char* name;
        VolumeSidebarSnapshot snapshot;
        bool kept;
    } rows[] = {
        {"version 2", withStorages({}, 2), false},
        {"five storages", withStorages(five), false},
        {"empty native list", withStorages({emptyNative}), false},
        {"one device twice",
         withStorages({nativeStorage(kRoot + "/A", {{kRoot + "/A", "/dev/loop3p1"}}),
                       nativeStorage(kRoot + "/B", {{kRoot + "/B", "/dev/loop3p1"}})}),
         false},
        {"one mount point twice",
         withStorages({nativeStorage(kRoot + "/A", {{kRoot + "/A", "/dev/loop3p1"}}),
                       nativeStorage(kRoot + "/A", {{kRoot + "/A", "/dev/loop4p1"}})}),
         false},
        {"no storages", withStorages({}), true},
    };
    for (const auto& row : rows) {
        // The kernel map is empty, so no native volume could count in any row. The sources can
        // therefore come from the scan alone and must be the same throughout.
        FakeDiscovery fake{row.snapshot, table, {}};
        const VolumeSidebarDiscovery found = discoverMountedStorages(fake.ports());
        EXPECT_EQ(found.snapshot.has_value(), row.kept) << row.name;
        EXPECT_EQ(found.sources, (VolumeSidebarSources{{kRoot + "/Work", {"/home/u/Work.tvc"}}})) << row.name;
    }
}

// Native volumes are judged one by one. An entry the kernel does not confirm is left out of the
// sources, but the snapshot that lists it is still kept.
TEST(SidebarDiscovery, NativeVolumesCountOnlyWhereTheKernelShowsThemMountedFromTheirDevice) {
    VolumeSidebarSnapshot snapshot;
    snapshot.authorizationToken = kDiscoveryToken;
    snapshot.storages = {nativeStorage(
        kRoot + "/Disk",
        {{kRoot + "/Disk", "/dev/loop7p1"}, {kRoot + "/Disk 1", "/dev/loop7p2"}, {kRoot + "/Disk 2", "/dev/loop7p3"}})};
    // The table also lists the first mount point, with a container file as its source. The
    // expected result below therefore shows the native entry taking its place as well.
    FakeDiscovery fake{snapshot, mountLine(30, kRoot + "/Disk", "fuse.tessarine", "/home/u/Disk.tvc"), {}};
    // Both the mount point and the source must match the snapshot. Here they do; the second answer
    // has the right point with loop9p2 instead of loop7p2, and the third reports the root as its
    // mount point, so nothing is mounted on the folder itself.
    fake.holding[kRoot + "/Disk"] = mountedFrom(kRoot + "/Disk", "/dev/loop7p1");
    fake.holding[kRoot + "/Disk 1"] = mountedFrom(kRoot + "/Disk 1", "/dev/loop9p2");  // another device
    fake.holding[kRoot + "/Disk 2"] = mountedFrom(kRoot, "/dev/sda1");                 // its folder on the parent
    const VolumeSidebarDiscovery found = discoverMountedStorages(fake.ports());
    ASSERT_TRUE(found.snapshot);
    EXPECT_EQ(found.sources, (VolumeSidebarSources{{kRoot + "/Disk", VolumeSidebarSource::nativeVolume()}}));
    // A native source has one fixed URL without a path, even though the table names Disk.tvc for
    // the same mount point.
    EXPECT_EQ(found.sources.at(kRoot + "/Disk").url(), "tessarinemount://native-volume");
}

// ---- real mounts ----

TEST(SidebarRealMounts, TheScanFindsStorageVolumesByTheirExactSources) {
    if (const std::string reason = testing::storageMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // Declared before the mounts and so destroyed after them, since they lie inside this folder.
    testing::TemporaryFolder folder("/tmp/tessarine-sidebar-scan-XXXXXX");
    const std::string root = folder.path() + "/media";
    // The space arrives escaped in the kernel's table and must be decoded by the scan. Both the
    // space and the comma must then be percent-encoded in the URL.
    const std::string source = folder.path() + "/Work Files,x.tvc";
    // Any user id other than the one running the test will do, so the second choice is for a run
    // as 65534 itself.
    const uid_t stranger = ::getuid() == 65534 ? 65533 : 65534;
    // Just this first mount should be found. The others each miss one condition: the place below
    // the root, the owner, and the file system type. The tmpfs even has a container path as its
    // source, so its type alone rules it out.
    testing::FakeStorageMount inside(source, root + "/Work Files");
    testing::FakeStorageMount outside(folder.path() + "/Outside.tvc", folder.path() + "/elsewhere");
    testing::FakeStorageMount foreign(folder.path() + "/Foreign.tvc", root + "/Foreign", stranger);
    testing::ScopedTmpfs tmpfs(root + "/Plain", "size=1m", MS_NOSUID | MS_NODEV, folder.path() + "/Plain.tvc");
    // If one of the mounts had failed, its absence from the scan would prove nothing, so the test
    // stops here.
    ASSERT_TRUE(inside.mounted() && outside.mounted() && foreign.mounted() && tmpfs.mounted());

    const VolumeSidebarSources sources = scanMountedStorages(*currentMountTable().text, root, ::getuid());
    ASSERT_EQ(sources, (VolumeSidebarSources{{root + "/Work Files", {source}}}));
    const std::string url = sources.begin()->second.url();
    // Slashes stay as they are, while the space becomes %20 and the comma %2C.
    EXPECT_EQ(url, "file://" + folder.path() + "/Work%20Files%2Cx.tvc");
    // Python's URL parser gives back the exact path.
    EXPECT_EQ(testing::run("python3 -c 'import sys, urllib.parse as p; u = p.urlsplit(sys.argv[1]); "
                           "print(u.scheme, u.netloc, p.unquote(u.path, errors=\"strict\"), sep=\"|\", end=\"\")' '" +
                           url + "'"),
              "file||" + source);
    EXPECT_EQ(scanMountedStorages(*currentMountTable().text, root, stranger),
              (VolumeSidebarSources{{root + "/Foreign", {folder.path() + "/Foreign.tvc"}}}))
        << "the other user's mount is that user's alone";

    // findmnt, reading the same table, agrees on this user's storage volumes below the root.
    const nlohmann::json listed =
        nlohmann::json::parse(testing::run("findmnt -J -t fuse.tessarine -o TARGET,SOURCE,FS-OPTIONS"), nullptr, false);
    // Parsing ran with exceptions turned off, so empty or broken findmnt output becomes a
    // discarded value. That is not an object, and the test stops here instead of indexing into it.
    ASSERT_TRUE(listed.is_object());
    VolumeSidebarSources byFindmnt;
    const std::string owner = "user_id=" + std::to_string(::getuid());
    for (const auto& entry : listed["filesystems"]) {
        const std::string target = entry["target"];
        // Commas on both ends let the search match a whole option: ",user_id=100," is not found in
        // ",user_id=1000,", whereas a bare "user_id=100" would be.
        const std::string options = "," + entry["fs-options"].get<std::string>() + ",";
        // The slash after the root keeps out the root itself and siblings whose names merely begin
        // with it. This matters because findmnt lists the mounts of the whole machine.
        if (target.starts_with(root + "/") && options.find("," + owner + ",") != std::string::npos)
            byFindmnt[target] = {entry["source"].get<std::string>()};
    }
    EXPECT_EQ(byFindmnt, sources);
}

TEST(SidebarRealMounts, ANativeEntryCountsWhileItsDeviceIsMountedThere) {
    if (const std::string reason = testing::storageMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TemporaryFolder folder("/tmp/tessarine-sidebar-native-XXXXXX");
    const std::string root = folder.path() + "/media";
    const std::string point = root + "/Disk";
    VolumeSidebarSnapshot snapshot;
    snapshot.authorizationToken = kDiscoveryToken;
    snapshot.storages = {nativeStorage(point, {{point, "/dev/loop9p1"}})};
    // Only the snapshot and the root are replaced. The mount table, the kernel's answers and the
    // user stay live, so the test must really mount what it expects to find.
    VolumeSidebarDiscoveryPorts ports = VolumeSidebarDiscoveryPorts::live();
    // Captured by reference, so the assignments to the snapshot further down take effect in the
    // next discovery without new ports.
    ports.loadSnapshot = [&] { return snapshot; };
    ports.mountRoot = [&] { return root; };

    // Gives the scan a volume of its own on another path, which accounts for the second of the two
    // sources counted below.
    testing::FakeStorageMount storage(folder.path() + "/Disk.tvc", root + "/Elsewhere");
    ASSERT_TRUE(storage.mounted());
    {
        // A tmpfs accepts any text as its source, so it can pose as a volume mounted from this
        // device without a block device being there.
        testing::ScopedTmpfs inner(point, "size=1m", MS_NOSUID | MS_NODEV, "/dev/loop9p1");
        ASSERT_TRUE(inner.mounted());
        const VolumeSidebarDiscovery found = discoverMountedStorages(ports);
        EXPECT_EQ(found.sources.at(point), VolumeSidebarSource::nativeVolume());
        EXPECT_EQ(found.sources.size(), 2u);
        // The kernel still shows loop9p1 on the path, so a snapshot naming loop8p1 must not count,
        // although something is mounted there.
        snapshot.storages = {nativeStorage(point, {{point, "/dev/loop8p1"}})};
        EXPECT_FALSE(discoverMountedStorages(ports).sources.contains(point)) << "another device";
        // Put back to the matching device, so that after this block the ended mount is the only
        // difference from the first, successful discovery.
        snapshot.storages = {nativeStorage(point, {{point, "/dev/loop9p1"}})};
    }
    // Unmounted: the folder lies on its parent file system.
    ASSERT_TRUE(std::filesystem::is_directory(point));
    EXPECT_FALSE(discoverMountedStorages(ports).sources.contains(point));
}

TEST(SidebarRealMounts, ANativeEntryReplacesTheScanEntryOnItsPath) {
    if (const std::string reason = testing::storageMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TemporaryFolder folder("/tmp/tessarine-sidebar-stacked-XXXXXX");
    const std::string root = folder.path() + "/media";
    const std::string point = root + "/Disk";
    const std::string container = folder.path() + "/Disk.tvc";
    VolumeSidebarSnapshot snapshot;
    snapshot.authorizationToken = kDiscoveryToken;
    snapshot.storages = {nativeStorage(point, {{point, "/dev/loop9p1"}})};
    VolumeSidebarDiscoveryPorts ports = VolumeSidebarDiscoveryPorts::live();
    ports.loadSnapshot = [&] { return snapshot; };
    ports.mountRoot = [&] { return root; };

    // The storage volume's own mount, and the device's volume mounted over it.
    testing::FakeStorageMount storage(container, point);
    ASSERT_TRUE(storage.mounted());
    // The snapshot already names the native volume, but the kernel shows the container as the
    // source on this path. The native entry does not count yet, and the scan entry stands.
    ASSERT_EQ(discoverMountedStorages(ports).sources, (VolumeSidebarSources{{point, {container}}}));
    {
        testing::ScopedTmpfs inner(point, "size=1m", MS_NOSUID | MS_NODEV, "/dev/loop9p1");
        ASSERT_TRUE(inner.mounted());
        // The scan passes over the tmpfs line because of its type and still sees the storage line
        // beneath it. Naming the native volume therefore depends on discovery letting the
        // confirmed entry override the scan's.
        ASSERT_EQ(scanMountedStorages(*currentMountTable().text, root, ::getuid()),
                  (VolumeSidebarSources{{point, {container}}}))
            << "the scan alone still names the container";
        EXPECT_EQ(discoverMountedStorages(ports).sources,
                  (VolumeSidebarSources{{point, VolumeSidebarSource::nativeVolume()}}));
    }
    // The device's volume gone: the storage volume's mount holds the path again.
    EXPECT_EQ(discoverMountedStorages(ports).sources, (VolumeSidebarSources{{point, {container}}}));
}

}  // namespace
}  // namespace tessarine
