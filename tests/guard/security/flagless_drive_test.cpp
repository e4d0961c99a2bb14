// Storages on removable drives whose file systems keep no immutable flag:
// the real service binds the file read-only onto itself while it is mounted,
// against its owner, root and a second user, and takes the bind away again
// at the eject, at a restart and at --release-all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/guard/control/running_guard.h"
#include "tests/guard/security/flagless_drive.h"
#include "tests/guard/security/local_users.h"
#include "tests/support/eventually.h"

namespace tessarine {
namespace {

using namespace guard_testing;
using testing::eventually;

// What unlink, rename, an open for writing and truncate of `path` answer to
// `uid`:`gid` ("0" for a success, else the error's name), none undone: each
// is tried on a file that must refuse it.
std::string attemptsAs(uid_t uid, gid_t gid, const std::string& path) {
    // A name in the same folder, so the rename never crosses file systems and its answer is about
    // the file alone.
    const std::string moved = path + ".moved";
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        int errors[4] = {};
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group. A failed switch leaves four zeros, which can't match kRefused.
        if (::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
            // The order matters where the file isn't protected: once unlink succeeds, the other
            // three find no file and the answer is "0 ENOENT ENOENT ENOENT". A caller expecting
            // success therefore looks at the first character only.
            errors[0] = ::unlink(path.c_str()) == 0 ? 0 : errno;
            errors[1] = ::rename(path.c_str(), moved.c_str()) == 0 ? 0 : errno;
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            errors[2] = fd >= 0 ? 0 : errno;
            errors[3] = ::truncate(path.c_str(), 0) == 0 ? 0 : errno;
        }
        [[maybe_unused]] ssize_t written = ::write(report[1], errors, sizeof errors);
        ::_exit(0);
    }
    ::close(report[1]);
    int errors[4] = {-1, -1, -1, -1};
    // The parent has closed its own writing end, so a child that dies before reporting gives end
    // of file here, not a hang. The report of four ints is far below PIPE_BUF and arrives in one
    // piece.
    const bool read = child > 0 && ::read(report[0], errors, sizeof errors) == sizeof errors;
    ::close(report[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (!read) return "no report";
    std::string text;
    for (const int error : errors)
        text += (text.empty() ? "" : " ") + std::string(error ? strerrorname_np(error) : "0");
    return text;
}

// Unlink and rename meet a mount point (EBUSY), the open for writing and truncate a read-only
// mount (EROFS). Neither is a permission check, so root gets the same answer as the owner.
constexpr const char* kRefused = "EBUSY EBUSY EROFS EROFS";

// Looks at the folder's direct entries only. A folder that can't be read gives an empty list
// instead of an exception.
std::vector<std::string> bindsBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(folder, ignored))
        if (boundOntoItself(item.path())) found.push_back(item.path());
    return found;
}

// Each test gets its own service and a freshly formatted drive, while the two users are shared by
// the suite. The drive's image and mount point lie in the service's folder, which sets the order
// of the teardown.
class FlaglessDriveProtection : public ::testing::TestWithParam<DriveKind>, protected WithSuiteUsers {
protected:
    static void SetUpTestSuite() { makeSuiteUsers("tgd"); }
    static void TearDownTestSuite() { dropSuiteUsers(); }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (const std::string reason = FlaglessDrive::skipReason(GetParam()); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(owner_->made() && other_->made()) << "useradd failed";
        ASSERT_TRUE(fuse_->usable());
        guard_ = std::make_unique<RunningGuard>(TESSARINE_GUARD_PEER_BINARY);
        ASSERT_TRUE(guard_->ready()) << guard_->log();
        for (const LocalUser* user : {owner_, other_}) {
            std::filesystem::create_directories(mountRoot(*user));
            ASSERT_EQ(::chown(mountRoot(*user).c_str(), user->uid(), user->gid()), 0);
        }
        drive_ = std::make_unique<FlaglessDrive>(GetParam(), guard_->file(""), owner_->uid(), owner_->gid());
        ASSERT_TRUE(drive_->mounted()) << GetParam().name << " drive not mounted";
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failure in SetUp, when there may be no service yet,
        // or a service without a drive.
        if (!guard_) return;
        users_->stopProcesses();
        // A test has to wait until its binds are gone before it ends. One still here counts as a
        // failure, and is detached all the same so that it doesn't stay on the drive being taken
        // down.
        for (const auto& bound : drive_ ? bindsBelow(drive_->point()) : std::vector<std::string>{}) {
            ADD_FAILURE() << bound << " was left bound";
            ::umount2(bound.c_str(), MNT_DETACH);
        }
        unmountBelow(guard_->file("mnt/"));
        // The drive goes before the service because its mount point and image are in the service's
        // folder.
        drive_.reset();
        guard_.reset();
    }

    std::string mountRoot(const LocalUser& user) const { return guard_->file("mnt/" + user.name()); }
    std::unique_ptr<PeerRun> peer(const LocalUser& user, std::vector<std::string> part) const {
        return std::make_unique<PeerRun>(user, guard_->socket(), std::move(part));
    }
    // The mount point is named after the file without its extension: own.tvc is mounted at "own"
    // below the owner's mount root.
    std::unique_ptr<PeerRun> mountAsOwner(const std::string& storage) const {
        return peer(*owner_,
                    {"mount", storage, mountRoot(*owner_) + "/" + std::filesystem::path(storage).stem().string()});
    }
    void expectRefusedToRootAndOwner(const std::string& storage) const {
        EXPECT_EQ(attemptsAs(0, 0, storage), kRefused) << "as root";
        EXPECT_EQ(attemptsAs(owner_->uid(), owner_->gid(), storage), kRefused) << "as its owner";
    }
    bool unboundWithin15s(const std::string& storage) const {
        return eventually([&] { return !boundOntoItself(storage); }, std::chrono::seconds(15));
    }

    std::unique_ptr<RunningGuard> guard_;
    std::unique_ptr<FlaglessDrive> drive_;
};

TEST_P(FlaglessDriveProtection, TheMountedStorageRefusesEveryChangeUntilTheEject) {
    const std::string storage = drive_->storage("own.tvc");
    auto mount = mountAsOwner(storage);
    ASSERT_EQ(mount->line(), "mounted") << guard_->log();
    EXPECT_TRUE(boundOntoItself(storage));
    expectRefusedToRootAndOwner(storage);
    // The bind refuses changes, not reads: the text written by storage() still comes through it.
    std::ifstream content(storage);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(content), {}), "storage own.tvc");
    // Closing the peer's input is what makes it eject. Until then the mount, and with it the bind,
    // stays.
    mount->closeInput();
    EXPECT_EQ(mount->line(), "released");
    EXPECT_TRUE(unboundWithin15s(storage)) << guard_->log();
    // This attempt really removes the file, so it comes last.
    EXPECT_EQ(attemptsAs(owner_->uid(), owner_->gid(), storage).substr(0, 1), "0") << "the owner removes it";
    EXPECT_FALSE(std::filesystem::exists(storage));
}

// A restart keeps the bind while the storage stays mounted and takes it away
// once the mount has gone; --release-all takes it away at once.
TEST_P(FlaglessDriveProtection, ARestartKeepsTheBindAndReleaseAllRemovesIt) {
    const std::string storage = drive_->storage("kept.tvc");
    auto mount = mountAsOwner(storage);
    ASSERT_EQ(mount->line(), "mounted") << guard_->log();
    // The peer keeps its mount while the service is down, so what the new service finds at its
    // launch is a bind whose storage is still in use.
    guard_->stop();
    EXPECT_TRUE(boundOntoItself(storage)) << "the bind outlives the service";
    guard_->launch();
    ASSERT_TRUE(guard_->ready()) << guard_->log();
    EXPECT_TRUE(guard_->logs("stays protected: its read-only bind mount stays")) << guard_->log();
    expectRefusedToRootAndOwner(storage);
    mount->closeInput();
    ASSERT_TRUE(mount->exited(20'000));
    EXPECT_TRUE(unboundWithin15s(storage)) << guard_->log();

    const std::string second = drive_->storage("released.tvc");
    auto again = mountAsOwner(second);
    ASSERT_EQ(again->line(), "mounted") << guard_->log();
    guard_->stop();
    // Runs with the service stopped and the storage still mounted, on the same state folder. The
    // call waits for the program to end, so the bind is checked right after it, without polling.
    EXPECT_EQ(runGuardAndWait({TESSARINE_GUARD_BINARY, "--state-dir", guard_->file("state"), "--release-all"}), 0);
    EXPECT_FALSE(boundOntoItself(second));
    std::ifstream journal(guard_->file("state/immutable.json"));
    // The journal has to be emptied along with the bind, so that the next launch finds no entry
    // for a file already released.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(journal), {}), "[]\n");
    guard_->launch();
}

// A second user names the owner's file on the drive, or a name of a file
// with two: no bind, not even for a moment.
TEST_P(FlaglessDriveProtection, ReservesOfAnotherUsersFileOrAHardLinkBindNothing) {
    const std::string theirs = drive_->storage("theirs.tvc");
    std::vector<std::pair<std::string, const LocalUser*>> rows = {{theirs, other_}};
    const std::string linked = drive_->point() + "/linked.tvc";
    // FAT32, for one, has no hard links: there the link fails and only the first row runs. Where
    // it succeeds there are three rows, and even the file's owner is refused.
    if (::link(drive_->storage("first.tvc").c_str(), linked.c_str()) == 0) {
        rows.push_back({linked, owner_});
        rows.push_back({linked, other_});
    }
    for (const auto& [path, user] : rows) {
        SCOPED_TRACE(path + " for " + user->name());
        std::atomic<bool> stop{false}, seen{false};
        // Looks for a bind the whole time, since one made and taken away before the answer would
        // be missed by a single look afterwards. The path is copied in by name because C++ before
        // C++20 can't capture a structured binding.
        std::thread watch([&, path = path] {
            while (!stop) seen = seen || boundOntoItself(path);
        });
        auto reserve = peer(*user, {"reserve", path});
        EXPECT_EQ(reserve->line(), "refused");
        reserve->closeInput();
        EXPECT_TRUE(reserve->exited(10'000));
        // The watch ends only after the client has exited, so a bind made late, during its
        // disconnect, is seen too.
        stop = true;
        watch.join();
        EXPECT_FALSE(seen);
    }
}

// The way to the storage is swapped all the time between the user's folder
// on the drive and a folder holding root's file of the same name: whatever
// the service checked is what it binds, and root's file is never bound nor
// flagged.
TEST_P(FlaglessDriveProtection, APathSwappedAfterTheCheckNeverBindsAnotherFile) {
    const std::string home = guard_->file("home-" + owner_->name());
    const std::string victimFolder = guard_->file("victim");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(victimFolder);
    // Made before the storage is written, as opening a file doesn't create its folder.
    std::filesystem::create_directories(drive_->point() + "/sub");
    ASSERT_EQ(::chown(home.c_str(), owner_->uid(), owner_->gid()), 0);
    const std::string own = drive_->storage("sub/x.tvc");
    const std::string victim = victimFolder + "/x.tvc";
    std::ofstream(victim) << "root's";
    ::chmod(victim.c_str(), 0644);
    // Both links lead to a folder with an x.tvc in it, so way/x.tvc names an existing file
    // whichever of the two is in place.
    const std::string way = home + "/way", spare = home + "/spare";
    ASSERT_EQ(::symlink((drive_->point() + "/sub").c_str(), way.c_str()), 0);
    ASSERT_EQ(::symlink(victimFolder.c_str(), spare.c_str()), 0);

    std::atomic<bool> stop{false}, victimTouched{false};
    std::thread swapper([&] {
        // The exchange is atomic: "way" exists at every moment and leads either to the drive or to
        // root's folder. Root's file is looked at after each swap, and one sighting is remembered
        // to the end.
        while (!stop) {
            ::renameat2(AT_FDCWD, way.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
            victimTouched = victimTouched || boundOntoItself(victim) || flaggedImmutable(victim, false);
        }
    });
    int accepted = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto reserve = peer(*owner_, {"reserve", way + "/x.tvc"});
        if (reserve->line() == std::optional<std::string>("accepted")) {
            ++accepted;
            // Checked while the client still holds its reserve. An accepted reserve must have
            // bound the user's own file, wherever "way" leads by now.
            EXPECT_TRUE(boundOntoItself(own));
        }
        reserve->closeInput();
        EXPECT_TRUE(reserve->exited(10'000));
    }
    stop = true;
    swapper.join();
    EXPECT_FALSE(victimTouched);
    // The swaps may get every attempt refused, which is no failure. The line tells a reader that
    // this run only showed root's file untouched.
    if (accepted == 0) std::cout << "no reserve came through the swaps\n";
    EXPECT_TRUE(unboundWithin15s(own)) << guard_->log();
}

// One user's flood of reserves on their own drive binds no more files than
// a user may lease, and leaves nothing bound once the clients are gone.
TEST_P(FlaglessDriveProtection, AFloodOfReservesIsBoundedAndLeavesNothing) {
    // The clients are kept in the vector so that all 24 hold on together. With at most 16
    // accepted, at least 8 must be turned away.
    std::vector<std::unique_ptr<PeerRun>> reserves;
    for (int i = 0; i < 24; ++i)
        reserves.push_back(peer(*owner_, {"reserve", drive_->storage("flood" + std::to_string(i) + ".tvc")}));
    int accepted = 0;
    // Reading a line from each client also waits for its answer, so the count is final before the
    // binds are counted.
    for (auto& reserve : reserves) accepted += reserve->line() == std::optional<std::string>("accepted");
    EXPECT_GT(accepted, 0);
    EXPECT_LE(accepted, 16) << "leases are capped per user";
    // Equal, not just bounded: an accepted reserve has its bind, and a refused one leaves none
    // behind.
    EXPECT_EQ(bindsBelow(drive_->point()).size(), static_cast<size_t>(accepted));
    // Drops every client without closing its input first, so the service has to clear the binds by
    // itself.
    reserves.clear();
    EXPECT_TRUE(eventually([&] { return bindsBelow(drive_->point()).empty(); }, std::chrono::seconds(20)))
        << guard_->log();
}

// The drive's name becomes part of the test's name, where googletest takes only letters, digits
// and underscores; a new kind has to be named accordingly.
INSTANTIATE_TEST_SUITE_P(Drives, FlaglessDriveProtection, ::testing::ValuesIn(driveKinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarine
