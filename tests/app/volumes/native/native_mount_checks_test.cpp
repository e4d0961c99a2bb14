// The blocking proofs of the inner mounts on real directories and mounts: a
// mount point must be the user's private directory on the raw service
// volume; a fresh mount must be the device asked for, where asked, in the
// state asked. Mounts are tmpfs ones that carry a loop node as their source
// (root only), unmounted on every path.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/volumes/native/native_image_volumes.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine::testing {
namespace {

// Each refusal is told from the next by its error code: ESTALE means the path itself is not an
// acceptable directory, EBUSY means the directory is fine but lies on the wrong volume. So
// "private" ending in EBUSY, and not ESTALE, is what shows that mode 0700 got through the first
// check.
TEST(NativeMountPointCheck, OnlyThePrivateEmptyDirectoryOfTheServiceVolumePasses) {
    TemporaryFolder folder("/tmp/tessarine-mount-point-XXXXXX");
    const StorageURL service = StorageURL::fileURL(folder.path());
    // The mode given at creation is cut down by the process's umask, so chmod follows to fix the
    // exact bits the check looks at.
    std::filesystem::create_directory(folder.file("open"));
    ::chmod(folder.file("open").c_str(), 0755);
    std::filesystem::create_directory(folder.file("private"));
    ::chmod(folder.file("private").c_str(), 0700);
    // The link points at the 0700 directory, which would get as far as EBUSY by its own path.
    // ESTALE for "link" therefore shows that the link itself is examined and not followed.
    std::filesystem::create_directory_symlink(folder.file("private"), folder.file("link"));
    std::ofstream(folder.file("file")) << "x";
    struct Case {
        const char* name;
        int error;
    };
    // Every directory here lies on /tmp, not on the service volume: the
    // private one passes the first check and fails the second.
    for (const Case& c : {Case{"open", ESTALE}, Case{"link", ESTALE}, Case{"file", ESTALE}, Case{"missing", ESTALE},
                          Case{"private", EBUSY}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownErrorCode([&] { checkNativeMountPoint(StorageURL::fileURL(folder.file(c.name)), service); }),
                  c.error);
    }
}

// A tmpfs mounted at "<root>/Volume" whose source reads as a loop node.
class SourcedMount {
public:
    // A failed mount is recorded and not thrown, so a test must assert mounted() before it relies
    // on the point. For tmpfs the source is a free text that the kernel merely shows in the mount
    // table, so no such loop device has to exist.
    SourcedMount(const std::string& root, const std::string& source, bool readOnly) : point_(root + "/Volume") {
        // An existing directory is no error here, which lets a second mount under the same root
        // use "Volume" again.
        std::filesystem::create_directory(point_);
        mounted_ = ::mount(source.c_str(), point_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, "size=64k") == 0;
    }
    // The plain unmount comes first; if it fails, for example because the mount is busy, the lazy
    // one still takes it out of the tree. Declare the object after its TemporaryFolder, so that it
    // is destroyed first and the folder's destructor does not meet a live mount.
    ~SourcedMount() {
        if (mounted_ && ::umount2(point_.c_str(), 0) != 0) ::umount2(point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }

private:
    std::string point_;
    bool mounted_ = false;
};

// Builds what the disk inventory would report, independent of what is really mounted, so a test
// can let the two disagree.
DiskFacts reportedInfo(const std::string& node, const std::string& type, const std::string& uuid,
                       const std::optional<std::string>& mountPoint) {
    DiskFacts facts;
    // Drops the five characters of "/dev/": "/dev/loop9999p1" gives "loop9999p1". A node shorter
    // than that would make substr throw.
    facts.identifier = node.substr(5);
    facts.node = node;
    facts.fileSystemType = type;
    facts.volumeUUID = uuid;
    facts.mountPoint = mountPoint;
    return facts;
}

TEST(NativeVolumeMountProof, AcceptsExactlyTheAskedDeviceAndPlaceInTheAskedState) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TemporaryFolder root("/tmp/tessarine-mount-proof-XXXXXX");
    const std::string node = "/dev/loop9999p1";
    SourcedMount readOnlyMount(root.path(), node, true);
    ASSERT_TRUE(readOnlyMount.mounted());
    const std::string point = readOnlyMount.point();
    const TVCNativeDiskInventory::FileSystem before{"ext4", "U1", std::nullopt};
    // Fixes the node, the earlier file system and the mount root, and varies the report, the
    // requested place and the state. The result is 0 when the proof throws nothing.
    const auto proof = [&](const DiskFacts& info, const std::optional<StorageURL>& requested, bool readOnly) {
        return thrownErrorCode([&] { verifyNativeVolumeMount(info, node, before, readOnly, requested, root.path()); });
    };
    // The kernel's type for this mount is tmpfs while the report says ext4, and the proof still
    // accepts it: the type is held against the one seen before the mount.
    const DiskFacts reported = reportedInfo(node, "ext4", "U1", point);
    EXPECT_EQ(verifyNativeVolumeMount(reported, node, before, true, StorageURL::fileURL(point), root.path()),
              StorageURL::fileURL(point));
    // With no place requested, the reported point has to lie under the mount root but need not
    // equal a given path.
    EXPECT_EQ(proof(reported, std::nullopt, true), 0);

    struct Case {
        const char* name;
        DiskFacts info;
        std::optional<StorageURL> requested;
        bool readOnly;
        int error;
    };
    // Each case departs in one respect from the call accepted above. A wrong identity or place
    // gives ESTALE; the right device in the wrong state, or at a point that cannot be examined,
    // gives EIO. The "/../" path comes down to the real mount when normalised, yet is refused as
    // written.
    const std::vector<Case> cases = {
        {"another UUID", reportedInfo(node, "ext4", "U2", point), std::nullopt, true, ESTALE},
        {"another type", reportedInfo(node, "xfs", "U1", point), std::nullopt, true, ESTALE},
        {"not mounted", reportedInfo(node, "ext4", "U1", std::nullopt), std::nullopt, true, ESTALE},
        {"outside the mount root", reportedInfo(node, "ext4", "U1", "/tmp"), std::nullopt, true, ESTALE},
        {"a /../ in the point", reportedInfo(node, "ext4", "U1", root.path() + "/x/../Volume"), std::nullopt, true,
         ESTALE},
        {"another place than asked", reported, StorageURL::fileURL(root.path() + "/Other"), true, ESTALE},
        {"writable asked, mounted read-only", reported, std::nullopt, false, EIO},
        {"the point gone", reportedInfo(node, "ext4", "U1", root.path() + "/Gone"), std::nullopt, true, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proof(c.info, c.requested, c.readOnly), c.error);
    }
}

TEST(NativeVolumeMountProof, AMountOfAnotherSourceOrWritableForAReadOnlyRequestFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TemporaryFolder root("/tmp/tessarine-mount-proof-XXXXXX");
    const std::string node = "/dev/loop9999p1";
    const TVCNativeDiskInventory::FileSystem before{"ext4", "U1", std::nullopt};
    {
        // The inner scope unmounts this one before the next mount takes the same directory;
        // otherwise the second tmpfs would be stacked on the first.
        SourcedMount writable(root.path(), node, false);
        ASSERT_TRUE(writable.mounted());
        const DiskFacts info = reportedInfo(node, "ext4", "U1", writable.point());
        EXPECT_EQ(
            thrownErrorCode([&] { verifyNativeVolumeMount(info, node, before, true, std::nullopt, root.path()); }),
            EIO);
    }
    // Here the state is right and the report names p1, but the mount table shows p2. ESTALE proves
    // that the report is checked against the real source and not simply believed.
    SourcedMount other(root.path(), "/dev/loop9999p2", true);
    ASSERT_TRUE(other.mounted());
    const DiskFacts info = reportedInfo(node, "ext4", "U1", other.point());
    EXPECT_EQ(thrownErrorCode([&] { verifyNativeVolumeMount(info, node, before, true, std::nullopt, root.path()); }),
              ESTALE);
}

}  // namespace
}  // namespace tessarine::testing
