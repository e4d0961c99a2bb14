/*
 * Checks three sides of the kernel mount table: parsing mountinfo text into entries, answering
 * questions from a snapshot of entries, and scanning the running system. The query tests build
 * their snapshots by hand, so they need neither root nor real mounts. The scan tests make real
 * bind and tmpfs mounts and skip without root. Refusals are compared as POSIX codes through
 * posixCodeOf, which gives 0 when the call does not throw; ESTALE is the code for a table that
 * contradicts what the caller expects.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/support/loop_mount.h"

namespace {

using tessarine::KernelMountTable;
using Entry = KernelMountTable::Entry;
using system_test::posixCodeOf;

// Leaves owner, mountFlags and fileSystemID at their Entry defaults, so a test that depends on
// them sets them itself. The default device is nonzero on purpose of the queries: deviceIdentifier
// and liesOnMounts do not accept 0 as a device.
Entry mountEntry(std::string point, std::string source, std::string type, uint64_t device = 0x801) {
    Entry entry;
    entry.point = std::move(point);
    entry.source = std::move(source);
    entry.filesystem = std::move(type);
    entry.deviceIdentifier = device;
    return entry;
}

TEST(KernelMountsParse, FieldsOfOneLine) {
    // Each doubled backslash is one in the text, so the parser meets octal escapes: \040 is a
    // space, \011 a tab and \134 a backslash. The middle line lacks the fields of a mount and must
    // be dropped without ending the parse, so three lines give two entries.
    const std::string text =
        "36 35 0:54 / /media/a\\040b\\011c\\134d rw,nosuid,nodev,noexec,relatime shared:1 - fuse.tessarine "
        "/srv/x\\040y.tvc ro,user_id=1000,group_id=1000,default_permissions\n"
        "garbage line\n"
        "40 35 8:1 / /data rw - ext4 /dev/sda1 rw\n";
    auto entries = KernelMountTable::parse(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].point, "/media/a b\tc\\d");
    EXPECT_EQ(entries[0].source, "/srv/x y.tvc");
    // The type in the text is fuse.tessarine; the prefix is removed, and the queries compare with
    // the bare name.
    EXPECT_EQ(entries[0].filesystem, "tessarine");
    EXPECT_EQ(entries[0].deviceIdentifier, makedev(0, 54));
    // Taken from user_id=1000 in the options after the dash. The ext4 line has no such option and
    // gets 0.
    EXPECT_EQ(entries[0].owner, 1000u);
    // The mount's own options say rw and only those after the dash say ro, so either list can make
    // an entry read-only. The browse flag goes with noexec, as the findmnt comparison below also
    // expects.
    EXPECT_EQ(entries[0].mountFlags, KernelMountTable::kReadOnly | KernelMountTable::kDoNotBrowse);
    // The first number of the line is the mount's ID; the 35 after it is the parent's.
    EXPECT_EQ(entries[0].fileSystemID, 36u);
    EXPECT_EQ(entries[1].filesystem, "ext4");
    EXPECT_EQ(entries[1].owner, 0u);
    EXPECT_EQ(entries[1].mountFlags, 0u);
    EXPECT_EQ(entries[1].deviceIdentifier, makedev(8, 1));
}

TEST(KernelMountsQueries, DeviceIdentifier) {
    const std::vector<Entry> snapshot = {
        mountEntry("/m/one", "/s/one.tvc", "tessarine", 11), mountEntry("/m/two", "/dev/loop3", "ext4", 12),
        mountEntry("/m/stacked", "a", "tmpfs", 13),          mountEntry("/m/stacked", "b", "tmpfs", 14),
        mountEntry("/m/zero", "/s/z.tvc", "tessarine", 0),
    };
    struct Case {
        std::string point;
        std::optional<std::string> source;
        std::optional<uint64_t> device;
    };
    // Without a source only a tessarine mount answers; with one, the source must match whatever
    // the type. The point is compared as text, so a trailing slash finds nothing. Source "a" does
    // match an entry with device 13, yet two mounts share /m/stacked and the answer is empty. A
    // recorded device of 0 also counts as no answer.
    const Case cases[] = {
        {"/m/one", std::nullopt, 11},           {"/m/one/", std::nullopt, std::nullopt},
        {"/m/two", std::nullopt, std::nullopt},  // not a module mount
        {"/m/two", "/dev/loop3", 12},           {"/m/two", "/dev/loop4", std::nullopt},
        {"/m/stacked", "a", std::nullopt},      {"/m/zero", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KernelMountTable::deviceIdentifier(c.point, c.source, snapshot), c.device) << c.point;
}

TEST(KernelMountsQueries, LiesOnMountsAndVolumePresent) {
    const std::vector<Entry> data = {mountEntry("/media/u/Data", "/dev/loop1", "ext4", 21)};
    // Data2 begins with the same letters as the mount point but is a sibling, so a match has to
    // end at a path separator.
    EXPECT_FALSE(KernelMountTable::liesOnMounts(std::nullopt, "/media/u/Data2/x.tvc", data));
    EXPECT_TRUE(KernelMountTable::liesOnMounts(std::nullopt, "/media/u/Data/x.tvc", data));
    // The path is normalised before the comparison, and the mount point itself counts as lying on
    // the mount.
    EXPECT_TRUE(KernelMountTable::liesOnMounts(std::nullopt, "/media/u/./Data/", data));
    // An equal device number is enough, even when the path is outside the mount point.
    EXPECT_TRUE(KernelMountTable::liesOnMounts(21, "/elsewhere", data));
    // Two zeros are equal but identify no device, so they must not count as a match.
    EXPECT_FALSE(KernelMountTable::liesOnMounts(0, "/elsewhere", {mountEntry("/x", "s", "ext4", 0)}));
    // The root already ends in a slash; appending another before comparing prefixes would look for
    // "//" and miss "/any".
    EXPECT_TRUE(KernelMountTable::liesOnMounts(std::nullopt, "/any", {mountEntry("/", "s", "ext4")}));

    tessarine::NativeTVCVolume volume;
    volume.device = "/dev/loop1";
    volume.filesystem = "ext4";
    volume.mountURL = tessarine::StorageURL::fileURL("/media/u/Data");
    EXPECT_TRUE(KernelMountTable::volumePresent(volume, data));
    EXPECT_FALSE(KernelMountTable::volumePresent(volume, {}));
    // An empty point is a plain false, as above, but another source at the same point is an error:
    // loop2 sits where the caller's loop1 should be, and neither true nor false would describe
    // that.
    EXPECT_EQ(posixCodeOf([&] {
                  KernelMountTable::volumePresent(volume, {mountEntry("/media/u/Data", "/dev/loop2", "ext4")});
              }),
              ESTALE);
    auto stacked = data;
    // Same point, source and type as the first entry, so the refusal comes from there being two
    // mounts and not from a mismatch.
    stacked.push_back(mountEntry("/media/u/Data", "/dev/loop1", "ext4"));
    EXPECT_EQ(posixCodeOf([&] { KernelMountTable::volumePresent(volume, stacked); }), ESTALE);
}

TEST(KernelMountsQueries, RawNamespaceMountAndDescriptor) {
    const auto id = *tessarine::Uuid::parse("6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60");
    const auto other = *tessarine::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const std::string root = "/media/u";
    const std::string point = root + "/Tessarine RAW " + id.text();
    // Two near misses come before the wanted entry: a mount below the right point and a point
    // named after the other UUID. A lookup by prefix, or one that takes the first tessarine mount,
    // would return the wrong one.
    std::vector<Entry> snapshot = {mountEntry(point + "/inner", "x", "tessarine"),
                                   mountEntry(root + "/Tessarine RAW " + other.text(), "y", "tessarine"),
                                   mountEntry(point, "/s/c.tvc", "tessarine")};
    auto found = KernelMountTable::rawNamespaceMount(std::nullopt, id, snapshot, root);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->point, point);
    EXPECT_TRUE(KernelMountTable::rawNamespaceMount(point, id, snapshot, root));
    // A caller that already knows a point gets ESTALE when the namespace is mounted at a different
    // one.
    EXPECT_EQ(posixCodeOf([&] { KernelMountTable::rawNamespaceMount(root + "/x", id, snapshot, root); }), ESTALE);
    EXPECT_FALSE(KernelMountTable::rawNamespaceMount(std::nullopt, id, {}, root));
    // Even an identical second entry makes the answer ambiguous, so the lookup throws instead of
    // picking one.
    snapshot.push_back(mountEntry(point, "/s/c.tvc", "tessarine"));
    EXPECT_EQ(posixCodeOf([&] { KernelMountTable::rawNamespaceMount(std::nullopt, id, snapshot, root); }), ESTALE);

    Entry module = mountEntry(point, "/s/c.tvc", "tessarine");
    // The descriptor passes with both flags when read-only is expected. The next checks change one
    // thing at a time: first the expected read-only state, then the missing kDoNotBrowse, and each
    // alone gives ESTALE.
    module.mountFlags = KernelMountTable::kDoNotBrowse | KernelMountTable::kReadOnly;
    EXPECT_EQ(posixCodeOf([&] { tessarine::verifyFSKitMountDescriptor(module, true); }), 0);
    EXPECT_EQ(posixCodeOf([&] { tessarine::verifyFSKitMountDescriptor(module, false); }), ESTALE);
    module.mountFlags = KernelMountTable::kReadOnly;
    EXPECT_EQ(posixCodeOf([&] { tessarine::verifyFSKitMountDescriptor(module, true); }), ESTALE);
}

TEST(KernelMountsQueries, CombineExistingMounts) {
    const std::string root = "/media/u";
    const std::string raw = root + "/Tessarine RAW 6F1C1C52-8E0A-4D3B-9F7B-1B2C3D4E5F60";
    const std::vector<tessarine::AttachedImage> images = {{raw + "/disk.raw", "/dev/loop7", "/media/u/Inner", true}};
    const std::vector<tessarine::ExistingFSKitMount> mounts = {
        {"/s/A.TVC", raw, false},
        {"file:///s/b.tvc", root + "/Tessarine RAW 00000000-0000-4000-8000-000000000001", false},
        {"/s/c.tva", root + "/c", true},
        {"tessarine-cloud://x/y.tvc", root + "/y", true},
        {"/s/d.tvc", root + "/d", true},
    };
    const auto combined = tessarine::combineExistingTVCMounts(images, mounts, root);
    // Images come first, unchanged. A.TVC is mounted at the folder that holds disk.raw, so it
    // takes the device, inner mount point and read-only state of that image. The second raw folder
    // has no image and reports neither device nor mount point, while /s/d.tvc is no raw mount and
    // keeps its own point. The .tva file and the cloud URL are left out; the extension matches in
    // either case, and a file URL becomes a path.
    const std::vector<tessarine::AttachedImage> expected = {
        images[0],
        {"/s/A.TVC", "/dev/loop7", "/media/u/Inner", true},
        {"/s/b.tvc", std::nullopt, std::nullopt, false},
        {"/s/d.tvc", std::nullopt, root + "/d", true},
    };
    EXPECT_EQ(combined, expected);
}

// The snapshot against findmnt's view of the same table; other tests mount
// and unmount meanwhile, so a comparison counts only when two scans around
// findmnt agree.
TEST(KernelMountsScan, EqualsFindmntWithAwkwardPaths) {
    if (auto reason = system_test::rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    if (!tessarine::testing::programExists("findmnt")) GTEST_SKIP() << "needs findmnt";
    system_test::Folder folder;
    const std::string source = folder.sub("source");
    std::filesystem::create_directories(source);
    // Declared after folder, so the mounts are destroyed before the folder they lie in.
    std::vector<system_test::KernelMount> mounts;
    std::vector<std::string> targets;
    for (const char* name : {"with space", "with\ttab", "with\\backslash"}) {
        targets.push_back(folder.sub(name));
        std::filesystem::create_directories(targets.back());
        mounts.push_back(system_test::KernelMount::bind(source, targets.back()));
        ASSERT_TRUE(mounts.back().mounted()) << std::strerror(mounts.back().error());
    }
    bool compared = false;
    for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
        const auto before = KernelMountTable::scan();
        std::string output;
        ASSERT_EQ(tessarine::testing::runProgram(
                      {"findmnt", "-J", "--list", "--nofsroot", "-o", "TARGET,SOURCE,FSTYPE,OPTIONS,MAJ:MIN"}, &output),
                  0);
        const auto after = KernelMountTable::scan();
        if (before != after) continue;
        const auto listed = nlohmann::json::parse(output)["filesystems"];
        // Two equal scans do not prove that findmnt saw the same table, since a mount may have
        // come and gone between them. A different count means another attempt, because rows are
        // compared by index.
        if (listed.size() != before.size()) continue;
        compared = true;
        for (size_t i = 0; i < before.size(); ++i) {
            const auto& entry = before[i];
            const auto& row = listed[i];
            std::string type = row["fstype"].get<std::string>();
            if (type == "fuse.tessarine") type = "tessarine";
            unsigned major = 0, minor = 0;
            std::sscanf(row["maj:min"].get<std::string>().c_str(), "%u:%u", &major, &minor);
            // The added commas let a search for ",ro," match only a whole option:
            // "rw,errors=remount-ro" becomes ",rw,errors=remount-ro,", which does not contain it.
            const std::string options = "," + row["options"].get<std::string>() + ",";
            EXPECT_EQ(entry.point, row["target"].get<std::string>());
            EXPECT_EQ(entry.source, row["source"].is_null() ? "" : row["source"].get<std::string>()) << entry.point;
            EXPECT_EQ(entry.filesystem, type) << entry.point;
            EXPECT_EQ(entry.deviceIdentifier, makedev(major, minor)) << entry.point;
            EXPECT_EQ(bool(entry.mountFlags & KernelMountTable::kReadOnly), options.find(",ro,") != std::string::npos)
                << entry.point;
            EXPECT_EQ(bool(entry.mountFlags & KernelMountTable::kDoNotBrowse),
                      options.find(",noexec,") != std::string::npos)
                << entry.point;
        }
    }
    ASSERT_TRUE(compared) << "the table never held still around findmnt";
    const auto snapshot = KernelMountTable::scan();
    for (const auto& target : targets) {
        size_t seen = 0;
        for (const auto& entry : snapshot) seen += entry.point == target;
        EXPECT_EQ(seen, 1u) << target;
    }
}

TEST(KernelMountsScan, StackedMountsAndRemounts) {
    if (auto reason = system_test::rootSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    system_test::Folder folder;
    const std::string point = folder.sub("vol");
    std::filesystem::create_directories(point);

    uint64_t firstID = 0;
    {
        auto first = system_test::KernelMount::tmpfs(point);
        ASSERT_TRUE(first.mounted());
        auto snapshot = KernelMountTable::scan();
        // Points into snapshot, so it is valid only until snapshot is assigned again below; the ID
        // and the device are read before that.
        const Entry* entry = nullptr;
        for (const auto& e : snapshot)
            if (e.point == point) entry = &e;
        ASSERT_TRUE(entry);
        firstID = entry->fileSystemID;
        tessarine::NativeTVCVolume volume;
        volume.device = "tmpfs";
        volume.filesystem = "tmpfs";
        volume.mountURL = tessarine::StorageURL::fileURL(point);
        EXPECT_TRUE(KernelMountTable::volumePresent(volume, snapshot));
        EXPECT_EQ(KernelMountTable::deviceIdentifier(point, "tmpfs", snapshot), entry->deviceIdentifier);

        // A second tmpfs on the same point has the same source and type, so only the number of
        // mounts can tell the two states apart.
        auto stacked = system_test::KernelMount::tmpfs(point);
        ASSERT_TRUE(stacked.mounted());
        snapshot = KernelMountTable::scan();
        EXPECT_EQ(posixCodeOf([&] { KernelMountTable::volumePresent(volume, snapshot); }), ESTALE);
        EXPECT_EQ(KernelMountTable::deviceIdentifier(point, "tmpfs", snapshot), std::nullopt);
    }
    // Where IDs are reused the new mount may get the old number, and the comparison below would
    // mean nothing. The stacking checks above have already run by now.
    if (!KernelMountTable::hasUniqueMountIDs()) GTEST_SKIP() << "this kernel reuses mount IDs (before 6.8)";
    auto again = system_test::KernelMount::tmpfs(point);
    ASSERT_TRUE(again.mounted());
    for (const auto& entry : KernelMountTable::scan())
        if (entry.point == point) {
            EXPECT_NE(entry.fileSystemID, firstID);
        }
}

}  // namespace
