// Which closed storage files the service takes, where it looks for them, and
// how it learns of new ones: real files, a real tmpfs below the walked folder
// and the kernel's fanotify.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "guard/runtime/closed_storage_file_systems.h"
#include "guard/runtime/closed_storages.h"
#include "guard/runtime/holder_scan.h"
#include "guard/runtime/storage_file_walk.h"
#include "guard/runtime/storage_file_watch.h"
#include "tests/support/eventually.h"
#include "tests/support/file_handle_probe.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using Admission = StorageGuardClosedStorages::Admission;

TEST(ClosedStorageFileSystems, LocalWritableFixedFileSystemsOnceEach) {
    // Lines in the kernel's mountinfo format: the third field is the device, the fourth the folder
    // of the file system that is mounted, the fifth the mount point. Device 253:0 appears twice,
    // first as a bind of /srv only.
    const char* lines[] = {
        "20 1 253:0 /srv /srv-bind rw - ext4 /dev/vda rw",  // a bind of a folder first
        "21 0 253:0 / / rw - ext4 /dev/vda rw",
        "22 21 0:40 / /tmp rw,nosuid - tmpfs tmpfs rw",
        "23 21 8:17 / /media/u/stick rw - ext4 /dev/sdb1 rw",
        "24 21 8:2 / /data ro - xfs /dev/sda2 ro",
        "25 21 0:50 / /home/u/remote rw - fuse.sshfs u@h:/ rw,user_id=1000",
        "26 21 0:51 / /mnt/share rw - nfs4 server:/share rw",
        "27 21 0:52 / /var/lib/containers rw - overlay overlay rw",
        "28 21 8:3 / /boot/efi rw - vfat /dev/sda3 rw",
        "29 21 0:5 / /proc rw - proc proc rw",
        "30 21 8:4 / /home rw - btrfs /dev/sda4 rw",
    };
    std::vector<MountEntry> mounts;
    for (const char* line : lines) mounts.push_back(*parseMountInfoLine(line));
    // The callback names removable devices; 8:17 is the stick mounted under /media.
    const auto choice = closedStorageFileSystems(mounts, [](uint64_t device) { return device == makedev(8, 17); });
    std::vector<std::string> taken;
    for (const auto& fileSystem : choice.taken) taken.push_back(fileSystem.mountPoint + " " + fileSystem.type);
    // Device 253:0 is taken once, by the mount that shows its root, although the bind came first.
    EXPECT_EQ(taken, (std::vector<std::string>{"/ ext4", "/tmp tmpfs", "/home btrfs"}));
    // Only the removable and the read-only file system are reported with a reason. The network,
    // overlay, vfat and proc mounts are passed over silently.
    EXPECT_EQ(choice.leftOut, (std::vector<std::string>{"/media/u/stick (ext4): on a removable drive",
                                                        "/data (xfs): mounted read-only"}));
}

// The folder `root` as the walk reads it: every storage file's path below it.
std::set<std::string> walked(const std::string& root, StorageFileWalkLimits limits, bool* complete = nullptr) {
    // A set, because a folder's entries come in no fixed order.
    std::set<std::string> found;
    // A default stop_token has no stop source behind it, so this walk cannot be cancelled and ends
    // early only through `limits`.
    const auto result = walkForStorageFiles(
        {{root, 0, {}}}, [&](const std::string& path) { found.insert(path); }, std::stop_token{}, limits);
    if (complete) *complete = result.complete;
    return found;
}

TEST(StorageFileWalk, FindsStorageFilesWithoutFollowingLinksOrEnteringMounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the tmpfs below takes root";
    // `elsewhere` lies outside the walked root, so z.tvc can only be reached through a symbolic
    // link.
    testing::TemporaryFolder folder, elsewhere;
    const std::string root = folder.path();
    fs::create_directories(root + "/a/b/c/d");
    fs::create_directories(root + "/m");
    std::ofstream(root + "/a/b/x.tvc") << "x";
    std::ofstream(root + "/a/Y.TVA") << "y";
    std::ofstream(root + "/a/notes.txt") << "n";
    std::ofstream(root + "/a/b/c/d/deep.tvc") << "d";
    // A folder with a storage file's name, which must not be reported as one.
    fs::create_directory(root + "/a/folder.tvc");
    std::ofstream(elsewhere.file("z.tvc")) << "z";
    fs::create_directory_symlink(elsewhere.path(), root + "/a/link");
    fs::create_symlink(elsewhere.file("z.tvc"), root + "/a/named.tvc");
    // Declared after `folder` and therefore destroyed before it. The file written next lands in
    // the tmpfs, not in the folder underneath.
    testing::ScopedTmpfs below(root + "/m", "size=1m");
    ASSERT_TRUE(below.mounted());
    std::ofstream(root + "/m/in.tvc") << "i";

    bool complete = false;
    EXPECT_EQ(walked(root, {}, &complete),
              (std::set<std::string>{root + "/a/b/x.tvc", root + "/a/Y.TVA", root + "/a/b/c/d/deep.tvc"}));
    // Leaving out links and other mounts does not count as incomplete; only a limit that cut the
    // walk short does.
    EXPECT_TRUE(complete);
    // Depth counts folders below the root: a is 1 and b is 2, so x.tvc is found, while c at 3 is
    // not entered and deep.tvc is missed.
    EXPECT_EQ(walked(root, {.depth = 2}, &complete), (std::set<std::string>{root + "/a/b/x.tvc", root + "/a/Y.TVA"}));
    EXPECT_FALSE(complete);
    // Which three entries come first depends on the file system, so only the incompleteness is
    // checked and the paths are ignored.
    walked(root, {.entries = 3}, &complete);
    EXPECT_FALSE(complete);
}

TEST(StorageFileWatch, ReportsStorageFilesMadeCopiedAndMovedIntoPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify marks of whole file systems take root";
    testing::TemporaryFolder folder;
    if (!testing::fileHandlesReopenIn(folder.path()))
        GTEST_SKIP() << "folders cannot be opened from their handles here (CAP_DAC_READ_SEARCH): the service walks "
                        "instead, which the service's own tests show";
    // Guards `appeared`, which the watch's callback fills while the test polls it. It is declared
    // before the watch, as is the set, so both outlive it.
    std::mutex lock;
    std::set<std::string> appeared;
    std::vector<std::string> unwatched;
    StorageFileWatch watch({{folder.path(), 0, {}}},
                           {[&](const std::string& path) {
                                std::lock_guard hold(lock);
                                // The mark covers the whole file system, so files made by other
                                // programs can turn up too; only those below this folder count.
                                if (path.starts_with(folder.path() + "/")) appeared.insert(path);
                            },
                            {},
                            {}},
                           unwatched);
    // The message is evaluated only when the assertion fails, so front() is not called on an empty
    // list after success.
    ASSERT_TRUE(watch.watching()) << unwatched.front();
    std::ofstream(folder.file("made.tvc")) << "made";
    fs::copy_file(folder.file("made.tvc"), folder.file("copied.TVC"));
    // Written under a name that is no storage file's, so moved.tva can only be reported because of
    // the rename.
    std::ofstream(folder.file("part")) << "part";
    fs::rename(folder.file("part"), folder.file("moved.tva"));
    std::ofstream(folder.file("notes.txt")) << "n";
    const std::set<std::string> expected = {folder.file("made.tvc"), folder.file("copied.TVC"),
                                            folder.file("moved.tva")};
    // Events arrive some time after the file operations, so the test polls, and it releases the
    // lock between attempts to let the callback in.
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard hold(lock);
        return appeared == expected;
    }));
    // Declared after the watch, so the lock is released before the watch is destroyed and a
    // callback still waiting for it can finish. The comparison is repeated to print both sets on
    // failure.
    std::lock_guard hold(lock);
    EXPECT_EQ(appeared, expected);
}

TEST(ClosedStorages, TakeOnlyWhatTheNameSaysAndNobodyHolds) {
    testing::TemporaryFolder folder;
    // Read by reference in the second callback, so the test can switch coverage off and on between
    // admissions.
    bool covered = true;
    // The first callback asks the real holder scan about each captured file by its node and mount,
    // and value() throws if the scan fails.
    StorageGuardClosedStorages closed({[](const std::vector<const StorageGuardCapturedStorage*>& captures) {
                                           std::vector<std::pair<StorageGuardNodeID, std::optional<uint64_t>>> files;
                                           for (const auto* captured : captures)
                                               files.emplace_back(captured->node,
                                                                  mountIDOf(captured->descriptors.front()));
                                           return fileHolders(files).value();
                                       },
                                       [&](const StorageGuardCapturedStorage&) { return covered; }});
    for (const char* name : {"kept.tvc", "linked.tvc", "target.tvc", "notes.txt", "open.tva", "elsewhere.tvc"})
        std::ofstream(folder.file(name)) << name;
    // A second hard link, under a name that is not a storage file's, is enough to have linked.tvc
    // refused.
    ASSERT_EQ(::link(folder.file("linked.tvc").c_str(), folder.file("second-name").c_str()), 0);
    ASSERT_EQ(::symlink(folder.file("target.tvc").c_str(), folder.file("link.tvc").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.file("folder.tvc").c_str(), 0700), 0);
    // Stays open for writing while the rows run, which is what makes open.tva count as in use.
    const int writer = ::open(folder.file("open.tva").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const struct {
        const char* name;
        Admission admission;
    } rows[] = {
        {"kept.tvc", Admission::taken},      {"kept.tvc", Admission::kept},        {"linked.tvc", Admission::linked},
        {"link.tvc", Admission::notStorage}, {"notes.txt", Admission::notStorage}, {"open.tva", Admission::inUse},
        {"missing.tvc", Admission::gone},    {"folder.tvc", Admission::gone},
    };
    // The order of the rows matters: kept.tvc is taken the first time and reported as already kept
    // the second. folder.tvc exists but gets the same answer as a missing file, and the symbolic
    // link is judged to be no storage although its target is one.
    for (const auto& row : rows) EXPECT_EQ(closed.admit(folder.file(row.name)), row.admission) << row.name;
    covered = false;
    EXPECT_EQ(closed.admit(folder.file("elsewhere.tvc")), Admission::unprotectable);
    ::close(writer);
    covered = true;
    // An earlier refusal is not remembered: the same path is taken as soon as the writer has
    // closed it.
    EXPECT_EQ(closed.admit(folder.file("open.tva")), Admission::taken) << "closed after writing";
    // kept.tvc and open.tva; refused files take no place.
    EXPECT_EQ(closed.size(), 2u);

    // A file that left its place (its flag was off) is let go.
    fs::rename(folder.file("kept.tvc"), folder.file("kept-moved.tvc"));
    const auto left = closed.dropLeft();
    ASSERT_EQ(left.size(), 1u);
    // The dropped entry still carries the path under which it was admitted, not the new name.
    EXPECT_EQ(left.front()->path, folder.file("kept.tvc"));
    EXPECT_EQ(closed.size(), 1u);
}

TEST(ClosedStorages, OneOwnerCannotMakeTheServiceHoldWithoutBound) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit to the hard one, because held storages cost descriptors. The change
    // lasts for the rest of the test process. If even that leaves fewer than eight descriptors for
    // each storage, the test is skipped.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 8 * StorageGuardClosedStorages::kMaximumPerOwner) GTEST_SKIP() << "too few descriptors";
    testing::TemporaryFolder folder;
    StorageGuardClosedStorages closed({{}, {}});
    // Runs one step past the limit on purpose: the file at i == kMaximumPerOwner is the one that
    // must be answered with full. The files all come from this process and so share one owner.
    for (size_t i = 0; i <= StorageGuardClosedStorages::kMaximumPerOwner; ++i) {
        const std::string path = folder.file("s" + std::to_string(i) + ".tvc");
        std::ofstream(path) << i;
        const Admission expected =
            i < StorageGuardClosedStorages::kMaximumPerOwner ? Admission::taken : Admission::full;
        // Stops at the first wrong answer instead of repeating the failure for every later file.
        ASSERT_EQ(closed.admit(path), expected) << i;
    }
    EXPECT_EQ(closed.size(), StorageGuardClosedStorages::kMaximumPerOwner);
}

}  // namespace
}  // namespace tessarine
