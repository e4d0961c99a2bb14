/*
 * Drives a running service through reserve, activate and release requests and through stops, kills
 * and restarts, and checks from outside whether storage files can be changed. Three things are
 * compared: the immutable flag on the file, the outcome of system calls tried in forked children
 * as root or as the owner, and the journal `immutable.json` in the state folder. The flags outlive
 * the process, so several tests look at them again while no service runs and once more after the
 * next launch. Requests carry the instance from a status read after the latest launch, and a
 * release repeats the lease and the node that the reserve returned.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard/control/state_files.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/loop_mount.h"

namespace tessarine {
namespace {

using namespace guard_testing;
using Action = StorageGuardMountRequest::Action;

// Runs `body` in a child with the given uid (and that uid as its group);
// answers its exit status.
template <class Body>
int inChildAs(uid_t uid, Body body) {
    // The ids are changed in a child because the test process has to stay root for the steps that
    // follow. Whatever the child finds out comes back only through its exit status, so `body`
    // returns a small number instead of using test assertions.
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups are dropped first and the user id last: without user id 0 the process could no
        // longer change its groups. Setting the real, effective and saved ids together leaves no
        // root id to return to. Status 100 lies above the step numbers of both checkers below,
        // which end at 9 and 12, so a failed switch is not mistaken for a failed step.
        if (uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status; 200 keeps a crash in `body` from being read as
    // 0, which means that all steps went as expected.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Every way of changing the file fails with EPERM and reading works; answers
// the number of the first step that behaved otherwise (0: none).
int changesRefused(const std::string& folder, const std::string& file) {
    int step = 0;
    // The system call runs as the argument, before the lambda body, so `errno` is still the one it
    // left. Asking for EPERM and not just any failure tells the immutable flag from permission
    // bits, which answer EACCES.
    auto refused = [&](int result) {
        ++step;
        return result < 0 && errno == EPERM;
    };
    if (!refused(::open(file.c_str(), O_WRONLY | O_CLOEXEC))) return step;
    if (!refused(::open(file.c_str(), O_RDWR | O_CLOEXEC))) return step;
    // O_TRUNC changes the file even through a descriptor opened for reading only, so it needs a
    // check of its own.
    if (!refused(::open(file.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC))) return step;
    if (!refused(::truncate(file.c_str(), 0))) return step;
    if (!refused(::unlink(file.c_str()))) return step;
    if (!refused(::rename(file.c_str(), (folder + "/away.tvc").c_str()))) return step;
    // Here the flagged file is the target and the unflagged sibling the source, so the refusal has
    // to come from the file being replaced. The step before tries the opposite direction.
    if (!refused(::rename((folder + "/other").c_str(), file.c_str()))) return step;
    if (!refused(::link(file.c_str(), (folder + "/linked.tvc").c_str()))) return step;
    // The read does not go through `refused`, so it is counted by hand: after eight refused
    // changes it is step 9.
    ++step;
    const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return step;
    ::close(reader);
    return 0;
}

// The same changes all succeed; the file is there again at the end.
int changesAllowed(const std::string& folder, const std::string& file) {
    int step = 0;
    // Some steps return a descriptor and others a plain 0 for success. Only results above 2 are
    // closed, so the 0 of a truncate or a rename never closes standard input.
    auto works = [&](int result) {
        ++step;
        if (result >= 0 && result > 2) ::close(result);
        return result >= 0;
    };
    if (!works(::open(file.c_str(), O_WRONLY | O_CLOEXEC))) return step;
    if (!works(::open(file.c_str(), O_RDWR | O_CLOEXEC))) return step;
    if (!works(::open(file.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC))) return step;
    if (!works(::truncate(file.c_str(), 0))) return step;
    // From here the order matters: the extra link is removed again, the file is renamed away and
    // back, then replaced by `other`, and only then deleted. Each step finds what the one before
    // it left.
    if (!works(::link(file.c_str(), (folder + "/linked.tvc").c_str()))) return step;
    if (!works(::unlink((folder + "/linked.tvc").c_str()))) return step;
    if (!works(::rename(file.c_str(), (folder + "/away.tvc").c_str()))) return step;
    if (!works(::rename((folder + "/away.tvc").c_str(), file.c_str()))) return step;
    if (!works(::rename((folder + "/other").c_str(), file.c_str()))) return step;
    if (!works(::unlink(file.c_str()))) return step;
    // Leave the file and its sibling for whoever checks next.
    if (!works(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) return step;
    // `other` was used up by the rename over the file. Without a new one, a second run in the same
    // folder would stop at step 9.
    if (!works(::open((folder + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) return step;
    return 0;
}

TEST_F(GuardService, AReservedFileRefusesEveryChangeFromRootAndFromItsOwner) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const uid_t owner = 65534;
    const std::string folder = guard.file("owned");
    const std::string storage = folder + "/x.tvc";
    std::filesystem::create_directories(folder);
    std::ofstream(storage) << "storage";
    std::ofstream(folder + "/other") << "other";
    // The folder goes to the owner as well, because unlink, rename and link are judged by the
    // rights on the folder. In a folder of root the owner would get EACCES and the check for EPERM
    // would fail.
    for (const auto& path : {folder, storage, folder + "/other"}) ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ::chmod(folder.c_str(), 0755);
    ::chmod(storage.c_str(), 0644);

    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    const Uuid lease = randomUuid();
    // After the action come the storage path, the mount point, the node and a flag. A reserve
    // fills in the path and the flag, a release only the node, and an activate the mount point and
    // the node.
    const auto reserved = askMount(guard, {status->instance, lease, Action::reserve, storage, {}, {}, true});
    ASSERT_TRUE(reserved.accepted);
    EXPECT_EQ(inChildAs(0, [&] { return changesRefused(folder, storage); }), 0);
    EXPECT_EQ(inChildAs(owner, [&] { return changesRefused(folder, storage); }), 0);

    ASSERT_TRUE(askMount(guard, {status->instance, lease, Action::release, {}, {}, reserved.lease->node, {}}).accepted);
    // The owner goes first: the steps end by creating both files anew, so after root's turn they
    // would belong to root with mode 0644 and the owner's first open for writing would fail.
    EXPECT_EQ(inChildAs(owner, [&] { return changesAllowed(folder, storage); }), 0);
    EXPECT_EQ(inChildAs(0, [&] { return changesAllowed(folder, storage); }), 0);
}

bool allFlagged(const std::vector<std::string>& files) {
    return std::all_of(files.begin(), files.end(),
                       [](const std::string& file) { return flaggedImmutable(file, false); });
}
// Not the opposite of `allFlagged`: when only some of the files carry the flag, both answer false,
// so a half-finished change satisfies neither check.
bool noneFlagged(const std::vector<std::string>& files) {
    return std::none_of(files.begin(), files.end(),
                        [](const std::string& file) { return flaggedImmutable(file, false); });
}

// Closed storage files of a user: found by the walk when protection comes on,
// as they are written, copied or renamed into place, and after a lease ends.
TEST_F(GuardService, ClosedStoragesRefuseEveryChangeWhileProtectionIsOn) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const uid_t owner = 65534;
    const std::string folder = guard.file("owned");
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ::chmod(folder.c_str(), 0755);
    // Runs `body` as the owner so that the files it makes belong to that user. The exit status is
    // not looked at; a file that could not be made shows up later as one that never gets its flag.
    auto asOwner = [&](auto body) {
        return inChildAs(owner, [&] {
            body();
            return 0;
        });
    };
    const std::string walked = folder + "/walked.tvc", leased = folder + "/leased.tva", made = folder + "/made.tvc",
                      copied = folder + "/copied.tvc", renamed = folder + "/renamed.tvc";
    // These files exist before protection is switched on, so no event announces them to the
    // relaunched service. `other` has no storage suffix and serves both as the source for renames
    // and as the file that must stay unflagged.
    asOwner([&] {
        std::ofstream(walked) << "walked";
        std::ofstream(leased) << "leased";
        std::ofstream(folder + "/other") << "other";
    });

    guard.relaunchWithProtection(true);
    ASSERT_TRUE(guard.ready()) << guard.log();
    EXPECT_TRUE(testing::eventually([&] { return flaggedImmutable(walked, false); })) << guard.log();
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    const Uuid lease = randomUuid();
    // The release that follows must not leave this file open to changes: protection is on, so it
    // is expected among the flagged files below although its lease has ended.
    const auto reserved = askMount(guard, {status->instance, lease, Action::reserve, leased, {}, {}, true});
    ASSERT_TRUE(reserved.accepted);
    ASSERT_TRUE(askMount(guard, {status->instance, lease, Action::release, {}, {}, reserved.lease->node, {}}).accepted);
    // Three ways for a storage to appear: written under its own name, copied, and renamed from
    // `part`, which is no storage while it is being written. Copying only reads `made`, so it
    // works whether or not that file already has its flag.
    asOwner([&] {
        std::ofstream(made) << "made";
        std::filesystem::copy_file(made, copied);
        std::ofstream(folder + "/part") << "part";
        std::filesystem::rename(folder + "/part", renamed);
    });
    const std::vector<std::string> closed = {walked, leased, made, copied, renamed};
    // Reported by fanotify, or found by the walk where folders cannot be
    // opened from their handles.
    EXPECT_TRUE(testing::eventually([&] { return allFlagged(closed); }, std::chrono::seconds(30))) << guard.log();
    // All changes are expected to fail, so `other` is still in place for the next file and nothing
    // has to be set up again between the rounds.
    for (const std::string& file : closed) {
        EXPECT_EQ(inChildAs(0, [&] { return changesRefused(folder, file); }), 0) << file;
        EXPECT_EQ(inChildAs(owner, [&] { return changesRefused(folder, file); }), 0) << file;
    }
    EXPECT_FALSE(flaggedImmutable(folder + "/other", false)) << "not a storage";

    // A restart keeps the journaled flags, and finds nothing to let go.
    guard.stop();
    // No service is running at this point: the flag lives in the file system and goes on
    // protecting the files between two runs.
    EXPECT_TRUE(allFlagged(closed));
    guard.launch();
    ASSERT_TRUE(guard.ready()) << guard.log();
    EXPECT_TRUE(allFlagged(closed));
    EXPECT_TRUE(guard.logs("Looked through")) << guard.log();
    EXPECT_TRUE(allFlagged(closed));

    // --release-all clears them; protection, still on, flags them again.
    guard.stop();
    // Runs as a separate program on the same state folder while the service is stopped. It has
    // exited before the next line, so the flags are checked without waiting.
    EXPECT_EQ(runGuardAndWait({TESSARINE_GUARD_BINARY, "--state-dir", guard.file("state"), "--release-all"}), 0);
    EXPECT_TRUE(noneFlagged(closed));
    guard.launch();
    ASSERT_TRUE(guard.ready()) << guard.log();
    // Unlike the restart before, this launch starts from files without flags, so they have to be
    // found again and the check waits for that.
    EXPECT_TRUE(testing::eventually([&] { return allFlagged(closed); })) << guard.log();

    // Off: every change works again.
    guard.relaunchWithProtection(false);
    ASSERT_TRUE(guard.ready()) << guard.log();
    // Checked without waiting: by the time the service reports ready with protection off, the
    // flags must already be gone.
    EXPECT_TRUE(noneFlagged(closed));
    for (const std::string& file : closed)
        EXPECT_EQ(inChildAs(owner, [&] { return changesAllowed(folder, file); }), 0) << file;
}

TEST_F(GuardService, AKillAtAnyStepLeavesNoStrayFlagAfterARestart) {
    // The points follow the life of a lease: the first three are reached during a reserve, the
    // last two during a release. Between them they cover a flag without a lease to end it and a
    // journal entry without a flag.
    for (const std::string point :
         {"journal-added", "flag-set", "reserve-replied", "flag-cleared", "journal-removed"}) {
        SCOPED_TRACE(point);
        // Starts the binary built with crash points and names the one to stop at in its
        // environment.
        RunningGuard guard(ownExecutable(), {"TESSARINE_GUARD_CRASH_AT=" + point}, {},
                           TESSARINE_GUARD_CRASH_POINTS_BINARY);
        ASSERT_TRUE(guard.ready());
        const std::string storage = guard.file("x.tvc");
        std::ofstream(storage) << "storage";
        const auto status = guardStatus(guard);
        ASSERT_TRUE(status);
        const Uuid lease = randomUuid();
        const auto reserved = askMount(guard, {status->instance, lease, Action::reserve, storage, {}, {}, true});
        // For the first three points the service ends while handling the reserve, so that answer
        // is not checked. The last two need an accepted lease before there is anything to release.
        if (point == "flag-cleared" || point == "journal-removed") {
            ASSERT_TRUE(reserved.accepted);
            askMount(guard, {status->instance, lease, Action::release, {}, {}, reserved.lease->node, {}});
        }
        // Without this check a point that is never reached would go unnoticed, and the rest would
        // only test an ordinary restart.
        ASSERT_TRUE(guard.exited()) << "the service did not stop at its crash point";
        // With the variable still set, the relaunched service could stop at the same point again.
        guard.setEnvironment({});
        guard.launch();
        ASSERT_TRUE(guard.ready());
        EXPECT_FALSE(flaggedImmutable(storage, false));
        const auto journal = readStateFile(guard.file("state/immutable.json"));
        // A missing journal and one holding an empty array both mean that nothing is left to undo.
        // The text is streamed only when the check fails, and then the journal is known to exist.
        EXPECT_TRUE(!journal || *journal == "[]\n") << *journal;
    }
}

TEST_F(GuardService, AFlagOfAStorageStillMountedIsAdoptedAfterAKill) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const std::string storage = guard.file("x.tvc");
    const std::string point = guard.file("mnt/vol");
    std::ofstream(storage) << "storage";
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    const Uuid lease = randomUuid();
    const auto reserved = askMount(guard, {status->instance, lease, Action::reserve, storage, {}, {}, true});
    ASSERT_TRUE(reserved.accepted);
    FakeStorageMount mount(storage, point);
    ASSERT_TRUE(mount.mounted());
    // Activation comes after the mount because it ties the lease to a mount that has to exist at
    // that point.
    ASSERT_TRUE(
        askMount(guard, {status->instance, lease, Action::activate, {}, point, reserved.lease->node, {}}).accepted);
    // SIGKILL leaves the service no time to tidy up. The mount is held by the test and not by the
    // service, so flag, journal entry and mount are all there for the next launch to find.
    guard.stop(SIGKILL);
    guard.launch();
    ASSERT_TRUE(guard.ready());
    EXPECT_TRUE(flaggedImmutable(storage, false)) << "still mounted: the flag stays";
    EXPECT_TRUE(indexReadyBecomes(guard, true)) << "an adopted file counts as bound";
    EXPECT_NE(guard.log().find("stays protected: its immutable flag stays"), std::string::npos);

    mount.unmount();
    // Waits at most 500 times 20 ms, so 10 seconds, and stops as soon as the flag is gone. No
    // release is sent: the service has to notice the unmount.
    for (int attempt = 0; attempt < 500 && flaggedImmutable(storage, false); ++attempt) ::usleep(20'000);
    EXPECT_FALSE(flaggedImmutable(storage, false)) << "unmounted: the adopted flag is cleared";
    // The journal entry goes right after the flag.
    const auto journal = [&] { return readStateFile(guard.file("state/immutable.json")).value_or("[]\n"); };
    for (int attempt = 0; attempt < 250 && journal() != "[]\n"; ++attempt) ::usleep(20'000);
    EXPECT_EQ(journal(), "[]\n");
}

TEST_F(GuardService, SigtermReconcilesOnceAndKeepsTheFlagsOfMountedStorages) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const std::string storage = guard.file("x.tvc");
    std::ofstream(storage) << "storage";
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    const Uuid lease = randomUuid();
    const auto reserved = askMount(guard, {status->instance, lease, Action::reserve, storage, {}, {}, true});
    ASSERT_TRUE(reserved.accepted);
    FakeStorageMount mount(storage, guard.file("mnt/vol"));
    ASSERT_TRUE(mount.mounted());
    ASSERT_TRUE(
        askMount(guard,
                 {status->instance, lease, Action::activate, {}, guard.file("mnt/vol"), reserved.lease->node, {}})
            .accepted);
    // SIGTERM lets the service run its own shutdown, unlike a kill. It must still leave this flag
    // alone, since the storage is mounted and in use.
    guard.stop(SIGTERM);
    EXPECT_TRUE(flaggedImmutable(storage, false));
    guard.launch();
    ASSERT_TRUE(guard.ready());
    EXPECT_TRUE(flaggedImmutable(storage, false));
    mount.unmount();
    for (int attempt = 0; attempt < 500 && flaggedImmutable(storage, false); ++attempt) ::usleep(20'000);
    EXPECT_FALSE(flaggedImmutable(storage, false));
}

// An image of `type` made by mkfs, attached to a loop device and mounted by
// `mounter` (or the kernel), undone whatever happens.
class ScopedImageMount {
public:
    // A failing step returns early and leaves `mounted_` false, which callers must check. The
    // object is complete even then, so the destructor runs and undoes just the steps that were
    // reached.
    ScopedImageMount(const std::string& folder, const std::string& type) : point_(folder + "/" + type) {
        std::filesystem::create_directories(point_);
        const std::string image = folder + "/" + type + ".img";
        if (testing::runProgram({"truncate", "-s", "16M", image}) != 0) return;
        // Tried again without `-q` for an mkfs that does not know the option.
        if (testing::runProgram({type == "exfat" ? "mkfs.exfat" : "mkfs.ext4", "-q", image}) != 0 &&
            testing::runProgram({type == "exfat" ? "mkfs.exfat" : "mkfs.ext4", image}) != 0)
            return;
        // `losetup --show` prints the device path with a line end. That is cut off because the
        // path is passed on as an argument to mount and detach.
        std::string device;
        if (testing::runProgram({"losetup", "-f", "--show", image}, &device) != 0) return;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        device_ = device;
        if (type == "exfat")
            mounted_ = testing::runProgram({"mount.exfat-fuse", device_, point_}) == 0;
        else
            mounted_ = ::mount(device_.c_str(), point_.c_str(), "ext4", 0, nullptr) == 0;
    }
    // The file system is unmounted before its loop device is detached. MNT_DETACH takes the mount
    // out of the tree even if something still has a file open on it.
    ~ScopedImageMount() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
        if (!device_.empty()) testing::runProgram({"losetup", "-d", device_});
    }
    // A remount without MS_BIND makes the whole file system read-only and not just this one mount
    // point, which is the case the ext4 part of the test needs.
    bool remountReadOnly() { return ::mount(nullptr, point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return point_ + "/" + name; }

private:
    std::string point_;
    std::string device_;
    bool mounted_ = false;
};

// exFAT keeps no immutable flag: the file is bound read-only onto itself
// instead; on an image read-only at its superblock nothing is needed.
TEST_F(GuardService, StoragesOnDiskImagesAreBoundOrTakenAsReadOnly) {
    if (::access("/dev/loop-control", F_OK) != 0 || !testing::programExists("losetup"))
        GTEST_SKIP() << "no loop devices";
    if (!testing::programExists("mkfs.exfat") || !testing::programExists("mount.exfat-fuse") ||
        !testing::programExists("mkfs.ext4"))
        GTEST_SKIP() << "needs mkfs.exfat, mount.exfat-fuse and mkfs.ext4";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    ScopedImageMount exfat(guard.file("images"), "exfat");
    ScopedImageMount ext4(guard.file("images"), "ext4");
    ASSERT_TRUE(exfat.mounted() && ext4.mounted());
    // Both files are written before the ext4 image is made read-only; afterwards it would take no
    // new file.
    std::ofstream(exfat.file("x.tvc")) << "storage";
    std::ofstream(ext4.file("x.tvc")) << "storage";
    ASSERT_TRUE(ext4.remountReadOnly());
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);

    const auto onExfat =
        askMount(guard, {status->instance, randomUuid(), Action::reserve, exfat.file("x.tvc"), {}, {}, true});
    ASSERT_TRUE(onExfat.accepted && onExfat.lease) << guard.log();
    EXPECT_TRUE(guard.logs("without an immutable flag (exfat): protected by a read-only bind mount")) << guard.log();
    errno = 0;
    // A file that is a mount point cannot be unlinked and answers EBUSY, where the immutable flag
    // would answer EPERM. `errno` is cleared first so that an older value cannot pass for this
    // one.
    EXPECT_NE(::unlink(exfat.file("x.tvc").c_str()), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(
        askMount(guard, {status->instance, onExfat.lease->lease, Action::release, {}, {}, onExfat.lease->node, {}})
            .accepted);
    EXPECT_EQ(::unlink(exfat.file("x.tvc").c_str()), 0) << "the bind went with the lease";
    // Taken after the exFAT lease has ended, so the later comparison shows only what the ext4
    // reserve did to the journal.
    const auto journal = readStateFile(guard.file("state/immutable.json"));

    const auto onExt4 =
        askMount(guard, {status->instance, randomUuid(), Action::reserve, ext4.file("x.tvc"), {}, {}, true});
    ASSERT_TRUE(onExt4.accepted);
    ASSERT_TRUE(onExt4.lease);
    // The lease counts as protected although no flag is set and nothing is journaled.
    EXPECT_TRUE(onExt4.lease->readerProtected);
    EXPECT_FALSE(flaggedImmutable(ext4.file("x.tvc"), false)) << "read-only at the superblock: protected without it";
    EXPECT_NE(guard.log().find("read-only ext4 file system"), std::string::npos);
    EXPECT_EQ(readStateFile(guard.file("state/immutable.json")), journal);
    // The lease holds descriptors on the image: release it before the image goes.
    EXPECT_TRUE(
        askMount(guard, {status->instance, onExt4.lease->lease, Action::release, {}, {}, onExt4.lease->node, {}})
            .accepted);
}

// A storage file inside a mounted storage lies on the user-space file system
// that serves the mount: no flag can hold it, so its reserve is refused.
TEST_F(GuardService, TheFileInsideATestMountIsRefused) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const std::string storage = guard.file("outer.tvc");
    std::ofstream(storage) << "storage";
    FakeStorageMount mount(storage, guard.file("mnt/vol"), "inner.tvc");
    ASSERT_TRUE(mount.mounted());
    const std::string inner = guard.file("mnt/vol/inner.tvc");
    std::string contents;
    // Reading the file first shows that it exists and is served, so the refusal below cannot be
    // put down to a missing file.
    ASSERT_TRUE(std::getline(std::ifstream(inner), contents)) << "the test mount serves " << inner;
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    const auto journal = readStateFile(guard.file("state/immutable.json"));

    const auto reply = askMount(guard, {status->instance, randomUuid(), Action::reserve, inner, {}, {}, true});
    EXPECT_FALSE(reply.accepted);
    EXPECT_FALSE(reply.lease);
    EXPECT_FALSE(flaggedImmutable(storage, false)) << "the mount's own storage is not touched either";
    EXPECT_EQ(readStateFile(guard.file("state/immutable.json")), journal) << "the refusal leaves the journal unchanged";
    EXPECT_NE(guard.log().find("Cannot protect " + inner +
                               ": neither the immutable flag nor a read-only bind mount can keep a file unchanged on "
                               "this file system (fuse.tessarine)"),
              std::string::npos)
        << guard.log();
    EXPECT_TRUE(indexReadyBecomes(guard, true)) << "the unleased test mount leaves the service ready";
}

}  // namespace
}  // namespace tessarine
