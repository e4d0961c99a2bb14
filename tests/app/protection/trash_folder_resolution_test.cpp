/*
 * Checks which trash folder is chosen for a storage file, what is created on the way and which
 * error comes back when none can be used. The tests need root to mount volumes and hand out files,
 * while the resolution mostly runs in a forked child that has become the test user, so ownership
 * and permission checks are real. The child sends its result back through a pipe as a
 * TrashOutcome, and the parent then looks at the folders on disk. TrashWorld supplies a home on
 * one device and a tmpfs volume on another.
 */
#include "app/protection/trash_folder_resolution.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/platform_error.h"
#include "guard/protocol/operation_failure.h"
#include "platform/thread/main_thread.h"
#include "tests/support/loop_mount.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Ordinary users (above UID_MIN) without passwd entries.
constexpr uid_t kTrashUser = 4000100;
// Stands for somebody else: folders of this user must not be taken for the test user's own.
constexpr uid_t kOtherTrashUser = 4000200;

// What one resolution gave.
struct TrashOutcome {
    // Meaningful when `failure` is empty and `posix` is 0; otherwise it stays empty.
    std::string path;
    std::optional<StorageGuardOperationFailure> failure;
    int posix = 0;  // -1: something else was thrown

    // Compares all three parts, so an expected path also demands that no failure and no error was
    // reported.
    bool operator==(const TrashOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TrashOutcome& outcome) {
    // A guard failure is printed first, then an error, then the path, so that a failed comparison
    // names what went wrong.
    if (outcome.failure) return out << "failure " << static_cast<int>(*outcome.failure);
    if (outcome.posix) return out << "errno " << outcome.posix << " (" << std::strerror(outcome.posix) << ")";
    return out << "path " << outcome.path;
}

TrashOutcome trashPath(std::string path) { return {std::move(path), std::nullopt, 0}; }
TrashOutcome trashFailure(StorageGuardOperationFailure failure) { return {{}, failure, 0}; }
TrashOutcome trashError(int code) { return {{}, std::nullopt, code}; }

// On the calling thread.
TrashOutcome resolveTrashHere(const std::string& storage, const TrashFolderUser& user,
                              const TrashEntryLookup& lookUp = lookUpTrashEntry) {
    try {
        // The helpers put the path, the failure and the error into one value, so that a test
        // compares a whole outcome in one step.
        return trashPath(resolveTrashDirectory(storage, user, lookUp));
    } catch (StorageGuardOperationFailure failure) {
        return trashFailure(failure);
    } catch (const PlatformError& error) {
        // The code is an errno only in the POSIX domain. Codes from other domains become -1, so
        // they cannot pass for an errno a test expects.
        return trashError(error.errorDomain() == kPOSIXErrorDomain ? error.errorCode() : -1);
    } catch (...) {
        return trashError(-1);
    }
}

// On a thread of its own: the tests run on the registered main thread.
TrashOutcome resolveTrashOffMain(const std::string& storage, const TrashFolderUser& user,
                                 const TrashEntryLookup& lookUp = lookUpTrashEntry) {
    TrashOutcome outcome;
    // The join comes before the return, so the references to the locals and arguments stay valid
    // for as long as the thread runs.
    std::thread([&] { outcome = resolveTrashHere(storage, user, lookUp); }).join();
    return outcome;
}

// Resolves in a child running as `user.uid`, so that what the resolution
// creates is the user's and the kernel's permission checks are the user's.
TrashOutcome resolveTrashAsUser(const std::string& storage, const TrashFolderUser& user,
                                const TrashEntryLookup& lookUp = lookUpTrashEntry) {
    int channel[2];
    // The exception types cannot cross a process border, so the child's result travels through
    // this pipe as plain bytes.
    if (::pipe2(channel, O_CLOEXEC) != 0) return trashError(-1);
    const pid_t child = ::fork();
    // The child leaves through _exit, so it neither returns into the test run nor runs the exit
    // handlers it inherited.
    if (child == 0) {
        ::close(channel[0]);
        // Stands if dropping the rights fails: the resolution is then not run at all, as running
        // it as root would give a misleading result.
        TrashOutcome outcome = trashError(-1);
        // Groups first, user last: once the user ID is given up the process may no longer change
        // its groups. Real, effective and saved IDs are all set, so root cannot be regained.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(user.uid, user.uid, user.uid) == 0 &&
            ::setresuid(user.uid, user.uid, user.uid) == 0)
            outcome = resolveTrashOffMain(storage, user, lookUp);
        // The flag comes first because a failure value may itself be 0. A path is sent as 0, 0, 0
        // and then its bytes; EACCES as 0, 0, EACCES with nothing after it.
        const int header[3] = {outcome.failure ? 1 : 0, outcome.failure ? static_cast<int>(*outcome.failure) : 0,
                               outcome.posix};
        bool written = ::write(channel[1], header, sizeof header) == sizeof header;
        // An empty path writes 0 bytes and compares equal to 0, so outcomes without a path count
        // as written.
        written = written && ::write(channel[1], outcome.path.data(), outcome.path.size()) ==
                                 static_cast<ssize_t>(outcome.path.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    std::string received;
    char buffer[512];
    // Reads to the end of the pipe, which comes only after all write ends are closed; that is why
    // the parent closes its own first. If the fork failed, the end comes at once and the check
    // below reports it.
    for (ssize_t length; (length = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(length));
    ::close(channel[0]);
    int status = 0;
    // A child that was killed, exited with an error or sent less than a header gives -1, which no
    // test expects, so a broken helper shows up as a failed comparison.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        received.size() < 3 * sizeof(int))
        return trashError(-1);
    int header[3];
    // Copied out because the bytes of a string need not be aligned for int.
    std::memcpy(header, received.data(), sizeof header);
    TrashOutcome outcome;
    if (header[0]) outcome.failure = static_cast<StorageGuardOperationFailure>(header[1]);
    outcome.posix = header[2];
    // What follows the header is the path; its length is not sent, as the end of the data marks
    // it.
    outcome.path = received.substr(sizeof header);
    return outcome;
}

// A folder for the test, and in it a home on the folder's device and a
// tmpfs volume (the user's, 0755, as a removable volume mounted for the user)
// holding dir/a.tvc; both files are the user's. Unmounted and removed however the test ends.
class TrashWorld {
public:
    // Stops at the first step that fails and leaves `ready_` false. A constructor cannot use the
    // fatal assertions, so the tests check ready() themselves.
    TrashWorld() {
        // The test user is neither owner nor group member here, so others need 0755 to pass
        // through to the home and the volume.
        if (folder_.path().empty() || ::chmod(folder_.path().c_str(), 0755) != 0) return;
        home_ = folder_.file("home");
        volume_ = folder_.file("volume");
        if (!makeFolder(home_, 0700, kTrashUser) || !makeFolder(volume_, 0755, 0)) return;
        // The uid option gives the root of the mounted volume to the test user. The mount point
        // made above belongs to root, but it is covered while the volume is mounted.
        const std::string options = "mode=0755,size=4m,uid=" + std::to_string(kTrashUser);
        // A tmpfs is a device of its own, so files on it are never on the home's device.
        if (::mount("tmpfs", volume_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
        // Set before the files are made, so the volume is unmounted even if one of them fails.
        mounted_ = true;
        ready_ = makeFolder(volume_ + "/dir", 0755, kTrashUser) && makeFile(storage(), kTrashUser) &&
                 makeFile(homeStorage(), kTrashUser);
    }
    ~TrashWorld() {
        // Runs before the members are destroyed, so the volume is gone when `folder_` removes its
        // tree. Detaching works even while something on the volume is still open.
        if (mounted_) ::umount2(volume_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same volume a second time.
    TrashWorld(const TrashWorld&) = delete;
    TrashWorld& operator=(const TrashWorld&) = delete;

    // The mode is set again after mkdir because the umask may have taken bits away: under 022 a
    // folder asked for as 01777 would lose write permission for others. The owner's number also
    // serves as its group. An existing path gives false.
    static bool makeFolder(const std::string& path, mode_t mode, uid_t owner) {
        return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0 &&
               ::chown(path.c_str(), owner, owner) == 0;
    }
    static bool makeFile(const std::string& path, uid_t owner) {
        // O_EXCL makes an existing entry, a link included, an error, so a test cannot go on with a
        // file it did not make.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        return ::chown(path.c_str(), owner, owner) == 0;
    }
    // Mode and owner of a folder; none when it is no folder.
    static std::optional<std::pair<mode_t, uid_t>> folderStanding(const std::string& path) {
        struct stat status {};
        // lstat does not follow a link, so a link to a folder gives none, just as a missing path
        // does.
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
        // The mask keeps the sticky bit along with the permissions, so 01777 and 0777 stay
        // distinct.
        return std::pair<mode_t, uid_t>(status.st_mode & 07777, status.st_uid);
    }

    bool ready() const { return ready_; }
    const std::string& volume() const { return volume_; }
    std::string storage() const { return volume_ + "/dir/a.tvc"; }
    std::string homeStorage() const { return home_ + "/b.tvc"; }
    // The user has no passwd entry to take a home from, so the home is handed over with the uid.
    TrashFolderUser user() const { return {kTrashUser, home_}; }

private:
    testing::TemporaryFolder folder_{"/tmp/tessarine-trash-XXXXXX"};
    std::string home_, volume_;
    bool mounted_ = false;
    bool ready_ = false;
};

class TrashFolderResolutionTest : public ::testing::Test {
protected:
    // The world is already built by now, since it is a member. Without root its constructor has
    // merely stopped early.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs volume and act as another user";
        ASSERT_TRUE(world_.ready()) << std::strerror(errno);
    }
    TrashWorld world_;
};

// Both begin with a slash because they are appended to the volume's path: /.Trash-4000100 here and
// /.Trash/4000100 below.
const std::string kOwnTrash = "/.Trash-" + std::to_string(kTrashUser);
const std::string kSharedTrash = "/.Trash/" + std::to_string(kTrashUser);

// Each row prepares a volume, resolves as the user and names the trash expected. A shared folder
// that does not qualify leads to the user's own folder at the top of the volume, and an error
// comes when that one cannot be used either.
TEST_F(TrashFolderResolutionTest, VolumeTrashFollowsTheSharedFolderChecks) {
    const std::string user = std::to_string(kTrashUser);
    struct Row {
        const char* what;
        // Runs as root in the parent, so a row can make folders for any owner before the child
        // starts.
        std::function<bool(const std::string& volume)> setUp;
        std::string trash;  // below the volume, or empty when `error` is expected
        int error = 0;
    };
    const std::vector<Row> rows = {
        {"no shared folder: the user's own is made", [](const std::string&) { return true; }, kOwnTrash},
        {"shared folder: the user's folder is made in it",
         [](const std::string& v) { return TrashWorld::makeFolder(v + "/.Trash", 01777, 0); }, kSharedTrash},
        {"shared folder with the user's folder",
         [&](const std::string& v) {
             // Both levels already fit the rules, so the resolution has just the two inner folders
             // to add.
             return TrashWorld::makeFolder(v + "/.Trash", 01777, 0) &&
                    TrashWorld::makeFolder(v + "/.Trash/" + user, 0700, kTrashUser);
         },
         kSharedTrash},
        {"shared folder owned by the volume's owner",
         [](const std::string& v) {
             // With the volume given away too, the owner of the shared folder is the owner of the
             // volume, and that is accepted. In a later row the volume stays the test user's, and
             // the same owner on the shared folder is passed over.
             return ::chown(v.c_str(), kOtherTrashUser, kOtherTrashUser) == 0 &&
                    TrashWorld::makeFolder(v + "/.Trash", 01777, kOtherTrashUser);
         },
         kSharedTrash},
        {"shared folder not sticky: passed over",
         [](const std::string& v) { return TrashWorld::makeFolder(v + "/.Trash", 0777, 0); }, kOwnTrash},
        {"shared folder of another user: passed over",
         [](const std::string& v) { return TrashWorld::makeFolder(v + "/.Trash", 01777, kOtherTrashUser); }, kOwnTrash},
        {"shared folder a link to a sticky folder: passed over",
         [](const std::string& v) {
             // The folder the link leads to has the right mode and owner, so the link alone is the
             // reason for passing it over.
             return TrashWorld::makeFolder(v + "/elsewhere", 01777, 0) &&
                    ::symlink("elsewhere", (v + "/.Trash").c_str()) == 0;
         },
         kOwnTrash},
        {"shared folder a file: passed over",
         [](const std::string& v) { return TrashWorld::makeFile(v + "/.Trash", 0); }, kOwnTrash},
        {"user's folder open to others: passed over",
         [&](const std::string& v) {
             // The owner is right and just the mode differs: 0755 lets others read, where 0700 is
             // wanted.
             return TrashWorld::makeFolder(v + "/.Trash", 01777, 0) &&
                    TrashWorld::makeFolder(v + "/.Trash/" + user, 0755, kTrashUser);
         },
         kOwnTrash},
        {"user's folder of another user: passed over",
         [&](const std::string& v) {
             // The mirror case: the mode is right and the owner is not.
             return TrashWorld::makeFolder(v + "/.Trash", 01777, 0) &&
                    TrashWorld::makeFolder(v + "/.Trash/" + user, 0700, kOtherTrashUser);
         },
         kOwnTrash},
        {"no shared folder on a volume the user cannot write",
         [](const std::string& v) { return ::chown(v.c_str(), 0, 0) == 0; },
         {},
         EACCES},
        {"own folder of another user",
         [](const std::string& v) { return TrashWorld::makeFolder(v + kOwnTrash, 0700, kOtherTrashUser); },
         {},
         EACCES},
        {"own folder a link",
         [](const std::string& v) {
             // The target is the user's and 0700, so it would do as a trash folder by itself; the
             // link alone makes this ENOTDIR.
             return TrashWorld::makeFolder(v + "/elsewhere", 0700, kTrashUser) &&
                    ::symlink("elsewhere", (v + kOwnTrash).c_str()) == 0;
         },
         {},
         ENOTDIR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row has a volume of its own, because the folders left by one row would change the
        // choice in the next.
        TrashWorld world;
        ASSERT_TRUE(world.ready());
        ASSERT_TRUE(row.setUp(world.volume()));
        const TrashOutcome outcome = resolveTrashAsUser(world.storage(), world.user());
        if (row.error) {
            EXPECT_EQ(outcome, trashError(row.error));
            // Matters for the row with the linked own folder: the resolution must fail without
            // creating anything behind the link.
            EXPECT_FALSE(TrashWorld::folderStanding(world.volume() + "/elsewhere/files"));
            continue;
        }
        const std::string trash = world.volume() + row.trash;
        EXPECT_EQ(outcome, trashPath(trash + "/files"));
        // The empty name stands for the trash folder itself. All three must be private to the
        // user, whether they were made now or found.
        for (const char* inner : {"", "/files", "/info"})
            EXPECT_EQ(TrashWorld::folderStanding(trash + inner), std::make_pair(mode_t{0700}, kTrashUser)) << inner;
        // Nothing is made in a folder passed over.
        EXPECT_FALSE(TrashWorld::folderStanding(world.volume() + "/elsewhere/" + user));
    }
}

// The file shares a device with the user's home, so the trash lies below the home and not at the
// top of a volume. The home starts without .local, so the whole chain of folders has to be made.
TEST_F(TrashFolderResolutionTest, FileOnTheHomeDeviceGoesToTheHomeTrash) {
    const TrashOutcome outcome = resolveTrashAsUser(world_.homeStorage(), world_.user());
    const std::string trash = world_.user().home + "/.local/share/Trash";
    EXPECT_EQ(outcome, trashPath(trash + "/files"));
    // Checks the folders on the way as well, since a parent left open or owned by another user
    // would expose the trash.
    for (const std::string& folder : {world_.user().home + "/.local", world_.user().home + "/.local/share", trash,
                                      trash + "/files", trash + "/info"})
        EXPECT_EQ(TrashWorld::folderStanding(folder), std::make_pair(mode_t{0700}, kTrashUser)) << folder;
    // A second resolution reuses what the first made.
    EXPECT_EQ(resolveTrashAsUser(world_.homeStorage(), world_.user()), outcome);

    // A link on the way below the home is refused, and nothing is made where it leads.
    const std::string home = world_.user().home;
    const std::string elsewhere = home + "/elsewhere";
    // The target is a private folder of the user, so nothing but the link can be the reason for
    // the refusal.
    ASSERT_TRUE(TrashWorld::makeFolder(elsewhere, 0700, kTrashUser));
    // Moves the real folder aside, as the link needs its name.
    ASSERT_EQ(::rename((home + "/.local").c_str(), (home + "/.local-old").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere", (home + "/.local").c_str()), 0);
    EXPECT_EQ(resolveTrashAsUser(world_.homeStorage(), world_.user()), trashError(ENOTDIR));
    // The next folder on the way is share, so this is what would appear first if the link were
    // followed.
    EXPECT_FALSE(TrashWorld::folderStanding(elsewhere + "/share"));
}

// Replaces an entry in the middle of a resolution through the lookup hook. The resolution looks at
// an entry more than once, and a difference between two looks must end it as `changed`.
TEST_F(TrashFolderResolutionTest, AnEntrySwappedBetweenLooksIsChanged) {
    const std::string volume = world_.volume();
    const std::string user = std::to_string(kTrashUser);
    // The volume is the user's: the user can swap its shared folder.
    ASSERT_TRUE(TrashWorld::makeFolder(volume + "/.Trash", 01777, kTrashUser));
    ASSERT_TRUE(TrashWorld::makeFolder(volume + "/.Trash/" + user, 0700, kTrashUser));

    // On the nth look at `name`, `swap` runs first.
    const auto swapOnLook = [](std::string name, int nth, std::function<void()> swap) {
        // The count is shared because a std::function may be copied. The child works on its own
        // copy of memory, so its count does not reach the parent.
        auto looks = std::make_shared<int>(0);
        return TrashEntryLookup([=](int folder, const char* looked, struct statx& record) {
            // Other names are not counted, and the equality lets the swap run once. With 2, the
            // first look sees the real entry and the second sees the swapped one. The swap runs in
            // the child, so it has just the user's rights.
            if (name == looked && ++*looks == nth) swap();
            return lookUpTrashEntry(folder, looked, record);
        });
    };
    const std::string shared = volume + "/.Trash";
    const auto sharedBecomesLink = [=] {
        // The link leads to the very folder that was moved, so owner and mode seen through it
        // would still fit; what has changed is the entry itself.
        if (::rename(shared.c_str(), (shared + "-moved").c_str()) == 0) (void)::symlink(".Trash-moved", shared.c_str());
    };
    EXPECT_EQ(resolveTrashAsUser(world_.storage(), world_.user(), swapOnLook(".Trash", 2, sharedBecomesLink)),
              trashFailure(StorageGuardOperationFailure::changed));
    // The user's folder existed before, so the files folder is the first thing that would have
    // been added behind the link.
    EXPECT_FALSE(TrashWorld::folderStanding(shared + "-moved/" + user + "/files"));

    // Puts the real folder back in its place, so that the next swap concerns the storage file
    // alone.
    ASSERT_EQ(::unlink(shared.c_str()), 0);
    ASSERT_EQ(::rename((shared + "-moved").c_str(), shared.c_str()), 0);
    const std::string storage = world_.storage();
    const auto fileReplaced = [=] {
        // Made beside the old file while that still exists, so it is sure to have another inode.
        // The rename then takes over the name in one step, and path, owner and mode stay as they
        // were.
        const std::string other = storage + ".new";
        if (TrashWorld::makeFile(other, kTrashUser)) (void)::rename(other.c_str(), storage.c_str());
    };
    EXPECT_EQ(resolveTrashAsUser(storage, world_.user(), swapOnLook("a.tvc", 2, fileReplaced)),
              trashFailure(StorageGuardOperationFailure::changed));
    // Untouched, the same folders resolve.
    EXPECT_EQ(resolveTrashAsUser(storage, world_.user()), trashPath(volume + kSharedTrash + "/files"));
}

// Goes through selections that must be turned away and then checks that none of them has left a
// trash folder on the volume.
TEST_F(TrashFolderResolutionTest, BadSelectionsAreRefusedBeforeAnythingIsMade) {
    const std::string storage = world_.storage();
    // The link leads to a storage that would be accepted under its own name.
    ASSERT_EQ(::symlink(storage.c_str(), (world_.volume() + "/dir/link.tvc").c_str()), 0);
    struct Row {
        std::string path;
        TrashOutcome outcome;
    };
    // The paths must be absolute and in plain form, with no empty or dot part and no slash at the
    // end. The zero byte goes in right after the five characters of /tmp/, where a C call would
    // stop reading. A missing file is told apart from these by its ENOENT.
    const std::vector<Row> rows = {
        {"dir/a.tvc", trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {world_.volume() + "/dir//a.tvc", trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {world_.volume() + "/dir/./a.tvc", trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {storage + "/", trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {std::string(storage).insert(5, 1, '\0'), trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {world_.volume() + "/dir", trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {world_.volume() + "/dir/link.tvc", trashFailure(StorageGuardOperationFailure::invalidSelection)},
        {world_.volume() + "/dir/missing.tvc", trashError(ENOENT)},
    };
    for (const Row& row : rows) EXPECT_EQ(resolveTrashAsUser(row.path, world_.user()), row.outcome) << row.path;
    // A storage that is fine in itself, asked for on behalf of root: uid 0 is refused whatever the
    // home.
    EXPECT_EQ(resolveTrashOffMain(storage, {0, "/root"}), trashFailure(StorageGuardOperationFailure::unavailable));
    // This volume has no shared folder, so the user's own folder is the one a resolution would
    // have made here.
    EXPECT_FALSE(TrashWorld::folderStanding(world_.volume() + kOwnTrash));
}

TEST_F(TrashFolderResolutionTest, RefusedOnTheMainThread) {
    const bool registered = MainThread::isCurrent();
    // Makes the calling thread count as the main one even if the test program did not register it.
    // It is undone before the check, so later tests find the state they started with.
    if (!registered) MainThread::registerCurrent();
    // Called directly here, since the other helpers move to a thread of their own and would avoid
    // the refusal.
    const TrashOutcome outcome = resolveTrashHere(world_.storage(), world_.user());
    if (!registered) MainThread::unregister();
    EXPECT_EQ(outcome, trashError(EDEADLK));
}

TEST(TrashFolderResolutionLoopTest, ReadOnlyVolumeIsEROFS) {
    // An empty reason means that loop mounts can be used here.
    if (const std::string reason = testing::LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::LoopMount image;
    ASSERT_TRUE(image.ready());
    const std::string storage = image.mountPoint() + "/a.tvc";
    // The file and both modes are set while the image is still writable, as its content can no
    // longer change after the remount.
    ASSERT_TRUE(TrashWorld::makeFile(storage, kTrashUser));
    ASSERT_EQ(::chmod(image.mountPoint().c_str(), 0755), 0);
    // The folder above the mount point must be open as well, or the user would be stopped on the
    // way and get a permission error instead of EROFS.
    ASSERT_EQ(::chmod(std::filesystem::path(image.mountPoint()).parent_path().c_str(), 0755), 0);
    // A remount changes just the flags of the existing mount, so source and type can stay null.
    ASSERT_EQ(::mount(nullptr, image.mountPoint().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // The home does not exist, and still the answer is the volume's own error.
    EXPECT_EQ(resolveTrashAsUser(storage, {kTrashUser, "/nonexistent"}), trashError(EROFS));
}

}  // namespace
}  // namespace tessarine
