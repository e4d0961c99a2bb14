// The per-user instance lock on real files, in real processes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/application/instance_lock.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

// Takes the per-user lock for real, in this process, in forked children and as a second user, and
// examines the file, descriptor and paths that go with it. The paths depend on XDG_RUNTIME_DIR, so
// each test first names a private folder there or clears the variable. Children report through
// their exit status or a pipe. The parts that need a second user or a foreign file run only as
// root.
extern char** environ;

namespace tessarine {
namespace {

// Serves as user ID and group ID alike; only the number is used, so no account has to exist for
// it.
constexpr uid_t kNobody = 65534;

// A private runtime folder (0700) that XDG_RUNTIME_DIR names for the scope.
struct LockRuntimeFolder {
    // Members are destroyed in reverse order, so the environment goes first and the folder it
    // points to after it.
    testing::TemporaryFolder folder;
    testing::ScopedEnvironment environment;
    LockRuntimeFolder() {
        ::chmod(folder.path().c_str(), 0700);
        environment.set("XDG_RUNTIME_DIR", folder.path().c_str());
    }
};

// Runs `body` in a forked child and answers its exit status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit leaves the child without running the exit handlers or flushing the output buffers that
    // it copied from the test program.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is told apart as in a shell: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AppInstanceLockTest, PathsLieInTheRuntimeFolderElseCarryTheUserID) {
    {
        LockRuntimeFolder runtime;
        EXPECT_EQ(instanceLockPath(), runtime.folder.path() + "/com.ombrix.tessarinemount.instance.lock");
        EXPECT_EQ(instanceSocketPath(), runtime.folder.path() + "/com.ombrix.tessarinemount.instance.sock");
        // A runtime folder others may enter is not used.
        ::chmod(runtime.folder.path().c_str(), 0755);
        // With 0755 others can enter the folder, so the path falls back to /tmp. All users share
        // that folder, hence the user ID in the name.
        EXPECT_EQ(instanceLockPath(),
                  "/tmp/com.ombrix.tessarinemount." + std::to_string(::getuid()) + ".instance.lock");
    }
    testing::ScopedEnvironment none("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(instanceLockPath(), "/tmp/com.ombrix.tessarinemount." + std::to_string(::getuid()) + ".instance.lock");
    EXPECT_EQ(instanceSocketPath(), "/tmp/com.ombrix.tessarinemount." + std::to_string(::getuid()) + ".instance.sock");
}

TEST(AppInstanceLockTest, OneHolderAtATimeAndTheFileStays) {
    LockRuntimeFolder runtime;
    std::optional<AppInstanceLock> first = AppInstanceLock::acquire();
    ASSERT_TRUE(first);
    // The lock also shuts out a second attempt in the same process, which a POSIX record lock
    // would grant.
    EXPECT_FALSE(AppInstanceLock::acquire());
    EXPECT_EQ(inChild([] { return AppInstanceLock::acquire() ? 0 : 1; }), 1);
    struct stat facts {};
    ASSERT_EQ(::stat(instanceLockPath().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    // The number is kept because the lock object is gone after the reset, and the check below
    // needs it to show that the descriptor was closed.
    const int descriptor = first->descriptor();
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    first.reset();
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);  // closed
    // This lock is a temporary and is released at the end of the statement, so the file checked
    // next has no holder.
    EXPECT_TRUE(AppInstanceLock::acquire());
    EXPECT_TRUE(std::filesystem::exists(instanceLockPath()));
}

TEST(AppInstanceLockTest, PlantedLinksAndForeignFilesAreNoLock) {
    LockRuntimeFolder runtime;
    const std::string target = runtime.folder.file("target");
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(::symlink(target.c_str(), instanceLockPath().c_str()), 0);
    EXPECT_FALSE(AppInstanceLock::acquire());
    std::ifstream read(target);
    // The refused attempt must not have emptied or overwritten the link's target.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), "keep");
    // A dangling link is not followed to make its target either.
    ::unlink(instanceLockPath().c_str());
    ASSERT_EQ(::symlink(runtime.folder.file("made").c_str(), instanceLockPath().c_str()), 0);
    EXPECT_FALSE(AppInstanceLock::acquire());
    EXPECT_FALSE(std::filesystem::exists(runtime.folder.file("made")));
    // A second name of another file, or a file of someone else.
    ::unlink(instanceLockPath().c_str());
    // A hard link is a regular file of the same user, so a check for symbolic links or for the
    // owner would let it pass. What gives it away is its link count of 2.
    ASSERT_EQ(::link(target.c_str(), instanceLockPath().c_str()), 0);
    EXPECT_FALSE(AppInstanceLock::acquire());
    ::unlink(instanceLockPath().c_str());
    if (::geteuid() == 0) {
        { std::ofstream(instanceLockPath()) << ""; }
        // Root could open this file whatever its mode, so the refusal has to come from its owner.
        ASSERT_EQ(::chown(instanceLockPath().c_str(), kNobody, kNobody), 0);
        EXPECT_FALSE(AppInstanceLock::acquire());
    }
}

TEST(AppInstanceLockTest, AKilledHolderLeavesNoLockAndChildrenNeverHoldIt) {
    LockRuntimeFolder runtime;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        std::optional<AppInstanceLock> lock = AppInstanceLock::acquire();
        const char taken = lock ? 'y' : 'n';
        // The byte tells the parent that the attempt is over and how it ended. The child then
        // sleeps with the lock in hand until it is killed.
        if (::write(ready[1], &taken, 1) != 1) ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    // The parent has closed its own writing end, so a child that dies early makes this read return
    // 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(taken, 'y');
    EXPECT_FALSE(AppInstanceLock::acquire());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // SIGKILL lets the holder run no clean-up of its own. Once waitpid has returned, the system
    // has closed its descriptors, and the lock is free.
    std::optional<AppInstanceLock> lock = AppInstanceLock::acquire();
    ASSERT_TRUE(lock);

    // A program started while the lock is held does not inherit it.
    pid_t child = 0;
    const char* const arguments[] = {"sleep", "30", nullptr};
    // No file actions are passed, so nothing here closes the descriptor for the child; only its
    // close-on-exec flag does.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char* const*>(arguments), environ), 0);
    const std::string descriptors = "/proc/" + std::to_string(child) + "/fd";
    const std::string lockPath = instanceLockPath();
    // Until the exec replaced the forked copy, the inherited descriptor may still be there.
    EXPECT_TRUE(testing::eventually([&] {
        std::ifstream command("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(command, name);
        if (name != "sleep") return false;
        for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
            // A descriptor can vanish between the listing and this call. With an error code the
            // result is then an empty path, which differs from the lock's, and nothing is thrown.
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) == lockPath) return false;
        }
        return true;
    }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(AppInstanceLockTest, TwoUsersEachHoldTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user";
    testing::ScopedEnvironment none("XDG_RUNTIME_DIR", nullptr);
    // Files in /tmp outlive the test, so the destructor removes them even when an assertion
    // returns early. It is declared before the lock and thus runs after the lock is released.
    struct RemoveAfter {
        std::vector<std::string> paths;
        ~RemoveAfter() {
            for (const std::string& path : paths) ::unlink(path.c_str());
        }
    } cleanup{{instanceLockPath(), "/tmp/com.ombrix.tessarinemount." + std::to_string(kNobody) + ".instance.lock"}};
    std::optional<AppInstanceLock> mine = AppInstanceLock::acquire();
    ASSERT_TRUE(mine);
    // The codes keep the failures apart: 3 for the change of user, 4 for a wrong path, 1 for a
    // refused lock. The child holds its own lock while the parent still has the first.
    const int other = inChild([] {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
        if (instanceLockPath() != "/tmp/com.ombrix.tessarinemount.65534.instance.lock") return 4;
        return AppInstanceLock::acquire() ? 0 : 1;
    });
    EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace tessarine
