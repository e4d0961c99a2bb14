// What the properties window shows of a mounted storage: the paths, the
// descriptions and the figures, against tables and the system's own tools.

#include "app/ui/mount/mounted_storage_properties.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/process/run_process.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Checks the functions that turn a mounted volume into what a person reads: its mount points,
// display paths, descriptions, sizes and the processes using it. Two small builders make volumes
// by hand, and a volume with inner volumes takes its mount points from those instead of its own.
// Text results are compared with tables, file sizes with real files in a temporary folder, and
// space figures with the output of df. The process merge gets its lookup as a function, so it runs
// on made-up processes.
NativeTVCVolume innerVolume(const std::string& filesystem, const std::string& mountPoint) {
    NativeTVCVolume inner;
    inner.filesystem = filesystem;
    inner.mountURL = StorageURL::fileURL(mountPoint);
    return inner;
}

MountedVolume volumeAt(const std::string& mountPoint, std::vector<NativeTVCVolume> inner = {}) {
    MountedVolume volume;
    volume.containerPath = "/home/u/Vault.tvc";
    volume.mountPoint = mountPoint;
    // Has to come before the move below, which would leave `inner` without its volumes. A session
    // ID is set only for volumes that have inner ones.
    if (!inner.empty()) volume.nativeSessionID = Uuid();
    volume.nativeVolumes = std::move(inner);
    return volume;
}

TEST(MountedStorageProperties, MountPointsAndDisplayPaths) {
    const MountedVolume plain = volumeAt("/media/u/Vault");
    const MountedVolume native =
        volumeAt("/media/u/Vault", {innerVolume("ext4", "/media/u/Vault"), innerVolume("xfs", "/media/u/Vault 2/")});
    // The inner mount point differs from the outer one, so a result shows which of the two was
    // used.
    const MountedVolume one = volumeAt("/media/u/Vault", {innerVolume("ext4", "/media/u/Inner")});
    const MountedVolume root = volumeAt("/");
    EXPECT_EQ(mountPoints(plain), std::vector<std::string>{"/media/u/Vault"});
    // The trailing slash is kept in this list, while display paths ignore it: "/media/u/Vault 2"
    // is still shown as "Vault 2:/".
    EXPECT_EQ(mountPoints(native), (std::vector<std::string>{"/media/u/Vault", "/media/u/Vault 2/"}));
    EXPECT_EQ(mountPoints(one), std::vector<std::string>{"/media/u/Inner"});

    struct Case {
        const MountedVolume* volume;
        std::string path;
        std::string shown;
    };
    // A path is shortened only at a whole component, so /media/u/VaultX/a does not count as inside
    // /media/u/Vault. One mount point gives a bare path; with two, the last component of the
    // matching one becomes a prefix, as in "Vault 2:/b.txt". Paths outside come back unchanged,
    // and doubled slashes and "." are dropped.
    const Case cases[] = {
        {&plain, "/media/u/Vault", "/"},
        {&plain, "/media/u/Vault/", "/"},
        {&plain, "/media/u/Vault/a/b.txt", "/a/b.txt"},
        {&plain, "/media/u/Vault//a/./c", "/a/c"},
        {&plain, "/media/u/VaultX/a", "/media/u/VaultX/a"},  // a sibling: unchanged
        {&plain, "/elsewhere", "/elsewhere"},
        {&native, "/media/u/Vault/a.txt", "Vault:/a.txt"},
        {&native, "/media/u/Vault 2/b.txt", "Vault 2:/b.txt"},
        {&native, "/media/u/Vault 2", "Vault 2:/"},
        {&one, "/media/u/Inner/x", "/x"},
        {&one, "/media/u/Vault/x", "/media/u/Vault/x"},  // the outer mount point is not one of its own
        {&root, "/etc/hosts", "/etc/hosts"},
        {&root, "/", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(displayPath(c.path, *c.volume), c.shown) << c.path;
}

TEST(MountedStorageProperties, DescriptionsOfEachKindOfStorage) {
    EXPECT_EQ(fileSystemDescription(volumeAt("/m")), "Unavailable");
    // Names are put in upper case, freed of duplicates and sorted: xfs, ext4 and Ext4 become
    // "EXT4, XFS".
    EXPECT_EQ(fileSystemDescription(
                  volumeAt("/m", {innerVolume("xfs", "/a"), innerVolume("ext4", "/b"), innerVolume("Ext4", "/c")})),
              "EXT4, XFS");

    struct Case {
        std::string containerPath;
        std::optional<CloudObjectLocator> cloud;
        std::string type;
        bool isArchive;
        std::string source;
    };
    // The cloud rows use a container path without a suffix, so type and source must both come from
    // the locator's name.
    const CloudObjectLocator drive{CloudProviderKind::googleDrive, "a", "f", "Photos.tvc", 0, std::nullopt};
    const CloudObjectLocator yandex{CloudProviderKind::yandexDisk, "a", "f", "Old.Tva", 0, std::nullopt};
    // The suffix is matched in any case but only on the last component: "/s.tva/plain" lies in a
    // folder with that suffix and is still no archive.
    const Case cases[] = {
        {"/s/Vault.tvc", {}, "TVC container (.tvc)", false, "/s/Vault.tvc"},
        {"/s/Notes.TVA", {}, "TVA archive (.tva)", true, "/s/Notes.TVA"},
        {"/s/disk.img", {}, "Tessarine storage", false, "/s/disk.img"},
        {"/s.tva/plain", {}, "Tessarine storage", false, "/s.tva/plain"},
        {"/cloud/proxy", drive, "TVC container (.tvc)", false, "Google Drive \u2014 Photos.tvc"},
        {"/cloud/proxy", yandex, "TVA archive (.tva)", true, "Yandex Disk \u2014 Old.Tva"},
    };
    for (const Case& c : cases) {
        MountedVolume volume = volumeAt("/m");
        volume.containerPath = c.containerPath;
        volume.cloudLocator = c.cloud;
        const MountedStorageDescription description = describeMountedStorage(volume);
        EXPECT_EQ(description.storageType, c.type) << c.containerPath;
        EXPECT_EQ(description.isArchive, c.isArchive) << c.containerPath;
        EXPECT_EQ(description.sourceDescription, c.source) << c.containerPath;
    }
}

TEST(MountedStorageProperties, ArchiveSizeFromTheFileItself) {
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::ofstream(folder.file("Notes.TVA")) << std::string(1234, 'x');
    std::filesystem::create_directory(folder.file("Folder.tva"));
    // The link is expected to report the 1234 bytes of its target, not the size of the link
    // itself.
    std::filesystem::create_symlink(folder.file("Notes.TVA"), folder.file("Link.tva"));
    // This file exists and has a size, yet none is expected, because the figure is given for
    // archives only.
    std::ofstream(folder.file("Vault.tvc")) << "x";
    const std::map<std::string, std::optional<uint64_t>> expected = {
        {"Notes.TVA", 1234},           {"Link.tva", 1234},          {"Folder.tva", std::nullopt},
        {"Missing.tva", std::nullopt}, {"Vault.tvc", std::nullopt},
    };
    for (const auto& [name, size] : expected) {
        MountedVolume volume = volumeAt("/m");
        volume.containerPath = folder.file(name);
        EXPECT_EQ(storageFileSize(volume), size) << name;
    }
    MountedVolume cloud = volumeAt("/m");
    // The path names the real archive of 1234 bytes, so the missing size below can only be due to
    // the locator.
    cloud.containerPath = folder.file("Notes.TVA");
    cloud.cloudLocator = CloudObjectLocator{CloudProviderKind::box, "a", "f", "Notes.tva", 0, std::nullopt};
    EXPECT_EQ(storageFileSize(cloud), std::nullopt);
}

TEST(MountedStorageProperties, SpaceFiguresAgreeWithDf) {
    // Blocks of one byte make df print exact byte counts, which allows a comparison without
    // rounding.
    const ProcessResult df = runProcess("/usr/bin/df", {"-B1", "--output=size,avail", "/dev/shm"});
    ASSERT_EQ(df.status, 0) << df.output;
    std::istringstream lines(df.output);
    std::string header;
    std::getline(lines, header);
    uint64_t size = 0, available = 0;
    lines >> size >> available;
    const SpaceFigures figures = spaceFigures("/dev/shm");
    EXPECT_EQ(figures.freeBytes, available);
    // Used space is everything not available: with a size of 100 and 90 available it is 10. It can
    // therefore exceed df's own "used" column where a file system keeps blocks in reserve.
    EXPECT_EQ(figures.usedBytes, size - available);
    // A folder that cannot be measured gives no figure at all rather than a zero.
    EXPECT_FALSE(spaceFigures("/no/such/folder").usedBytes.has_value());
}

TEST(MountedStorageProperties, ProcessesOverEveryMountPointAreMergedByPid) {
    const MountedVolume native = volumeAt("/m/A", {innerVolume("ext4", "/m/A"), innerVolume("ext4", "/m/B")});
    // Process 30 appears under both mount points with different names and with one path in common,
    // which exercises the merge.
    const std::map<std::string, std::vector<MountedStorageProcess>> found = {
        {"/m/A",
         {{30, "zed", "/bin/zed", {"/m/A/z", "/m/A/a"}},
          {12, "Beta", std::nullopt, {"/m/A/b"}},
          {40, "beta", std::nullopt, {"/m/A/c"}}}},
        {"/m/B", {{30, "zed-renamed", "/bin/zed2", {"/m/B/y", "/m/A/a"}}, {11, "alpha", std::nullopt, {"/m/B/q"}}}},
    };
    // at() throws for a mount point missing from the table, so a lookup for any other path fails
    // the test.
    const std::vector<MountedStorageProcess> merged =
        mountedStorageProcesses(native, [&found](const std::string& mountPoint) { return found.at(mountPoint); });
    // For process 30 the name and program of the later mount point win, and the paths are joined,
    // sorted and listed once, so /m/A/a appears a single time. Order is by name without regard to
    // case: alpha precedes Beta, which plain byte order would reverse.
    const std::vector<MountedStorageProcess> expected = {
        {11, "alpha", std::nullopt, {"/m/B/q"}},
        {12, "Beta", std::nullopt, {"/m/A/b"}},
        {40, "beta", std::nullopt, {"/m/A/c"}},
        {30, "zed-renamed", "/bin/zed2", {"/m/A/a", "/m/A/z", "/m/B/y"}},
    };
    EXPECT_EQ(merged, expected);
}

}  // namespace
}  // namespace tessarine
