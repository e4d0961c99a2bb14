/*
 * The lifecycle lock is a file lock on "<request>.lock" in the session folder, and these tests let
 * other holders compete for it: a foreign process running flock(1), and a second acquire in the
 * same process. A busy lock is reported as EBUSY at once, without waiting. An explicit release
 * acts immediately, while dropping the last reference releases on the utility queue, so a test
 * drains that queue before it looks again. The other cases prepare a lock file or folder of the
 * wrong form and expect a particular errno value.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/dispatch/serial_queue.h"
#include "sector/native/native_tvc_lifecycle_lock.h"
#include "tests/sector/native/native_test_folder.h"

extern char** environ;

namespace tessarine {
namespace {

using testing::NativeSessionFolder;
using testing::posixCodeOf;

const Uuid kLockRequest = *Uuid::parse("6A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
// The request's UUID in upper case with ".lock" added; it has to stay in step with kLockRequest,
// since the tests prepare and inspect the file under this name.
const std::string kLockName = "6A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3.lock";

// Returns 0 if the lock was free. The lock taken for that is dropped straight away and so released
// on the utility queue, which means it may still be held for a moment after a 0.
int acquireCode(const NativeSessionFolder& folder) {
    return posixCodeOf([&] { NativeTVCLifecycleLock::acquire(folder.url(), kLockRequest); });
}

// util-linux flock(1) holding the lock in a process group of its own; killed
// with its group when the test ends.
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(const std::string& path) {
        // flock's output goes into this pipe. The word "ready" is printed by the command that
        // flock runs only once it has the lock, so a byte arriving means that the lock is held.
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a new group numbered like its pid. Killing -pid_
        // then reaches flock and the command it started, but not the test.
        posix_spawnattr_setpgroup(&attributes, 0);
        // -o: only flock itself holds the lock, not the command it runs.
        std::vector<std::string> words = {"flock", "-n", "-o", path, "sh", "-c", "echo ready; exec sleep 30"};
        // The pointers lead into words, which has to stay alive and unchanged until the spawn has
        // returned.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "flock", &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            // Without a child, holding() stays false and kill() finds nothing to do.
            pid_ = -1;
            return;
        }
        char buffer[16] = {};
        // With -n a refused flock ends without output, and read returns 0. That works only because
        // the parent has closed its own writing end before; otherwise the read would wait forever.
        holding_ = ::read(ready[0], buffer, sizeof buffer) > 0;
        ::close(ready[0]);
    }
    ~ForeignLockHolder() { kill(); }
    bool holding() const { return holding_; }
    // Waits for flock to end, so its lock is gone when this returns and an acquire right after it
    // can succeed. Later calls, such as the destructor's, do nothing.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

TEST(NativeLifecycleLock, AnotherProcessHoldingTheLockMakesItBusyUntilItEnds) {
    NativeSessionFolder folder;
    // The lock file is made by the first acquire, mode 0600, empty.
    NativeTVCLifecycleLock::acquire(folder.url(), kLockRequest)->release();
    struct stat status {};
    ASSERT_EQ(::stat(folder.file(kLockName).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);

    ForeignLockHolder holder(folder.file(kLockName));
    ASSERT_TRUE(holder.holding()) << "flock(1) from util-linux did not take the lock";
    // The same call succeeds two lines further down, once the holder is gone, so the lock file
    // left behind does not itself count as held.
    EXPECT_EQ(acquireCode(folder), EBUSY);
    holder.kill();
    auto lock = NativeTVCLifecycleLock::acquire(folder.url(), kLockRequest);
    // ... and now the other process cannot take it.
    ForeignLockHolder refused(folder.file(kLockName));
    EXPECT_FALSE(refused.holding());
    lock->release();
    EXPECT_TRUE(folder.names().contains(kLockName)) << "the lock file stays";
}

TEST(NativeLifecycleLock, ASecondHolderInTheProcessIsBusyAndReleasingTwiceClosesOnce) {
    NativeSessionFolder folder;
    auto first = NativeTVCLifecycleLock::acquire(folder.url(), kLockRequest);
    // The lock also holds against its own process, unlike POSIX record locks, which a process
    // never refuses itself.
    EXPECT_EQ(acquireCode(folder), EBUSY);
    first->release();
    // The new lock most likely gets the descriptor number the first one had:
    // closing again would drop it.
    auto second = NativeTVCLifecycleLock::acquire(folder.url(), kLockRequest);
    first->release();
    first.reset();
    // Should dropping first have queued a release, it has run after this. The EBUSY that follows
    // then shows that neither it nor the repeated release() touched the second lock.
    utilityQueue().drain();
    EXPECT_EQ(acquireCode(folder), EBUSY);

    // Dropping the last reference releases on the utility queue.
    second.reset();
    utilityQueue().drain();
    EXPECT_EQ(acquireCode(folder), 0);
}

TEST(NativeLifecycleLock, ALockFileOfAnotherFormIsStaleAndALinkIsNotFollowed) {
    struct Case {
        const char* what;
        std::function<void(const NativeSessionFolder&)> make;
        int code;
    };
    // Each case is wrong in one respect only. The files get their mode by chmod, because the mode
    // they are created with depends on the umask; the linked file and the target of the symbolic
    // link would both be accepted on their own.
    const Case cases[] = {
        {"mode 0644",
         [](const auto& f) {
             std::ofstream(f.file(kLockName));
             ::chmod(f.file(kLockName).c_str(), 0644);
         },
         ESTALE},
        {"a second link",
         [](const auto& f) {
             std::ofstream(f.file(kLockName));
             ::chmod(f.file(kLockName).c_str(), 0600);
             ::link(f.file(kLockName).c_str(), f.file("other").c_str());
         },
         ESTALE},
        {"a folder", [](const auto& f) { ::mkdir(f.file(kLockName).c_str(), 0700); }, EISDIR},
        {"a symbolic link",
         [](const auto& f) {
             std::ofstream(f.file("target"));
             ::chmod(f.file("target").c_str(), 0600);
             ::symlink(f.file("target").c_str(), f.file(kLockName).c_str());
         },
         ELOOP},
        {"a folder open to its group", [](const auto& f) { ::chmod(f.path().c_str(), 0750); }, EACCES},
    };
    for (const auto& c : cases) {
        // A new folder for every case, so nothing prepared for one is left for the next.
        NativeSessionFolder folder;
        c.make(folder);
        EXPECT_EQ(acquireCode(folder), c.code) << c.what;
    }
    if (::getuid() != 0) GTEST_SKIP() << "changing a lock file's owner needs root";
    NativeSessionFolder folder;
    std::ofstream(folder.file(kLockName));
    ::chmod(folder.file(kLockName).c_str(), 0600);
    // Mode and link count are right, so only the foreign owner makes this lock file stale.
    ASSERT_EQ(::chown(folder.file(kLockName).c_str(), 65534, 65534), 0);
    EXPECT_EQ(acquireCode(folder), ESTALE);
}

TEST(NativeLifecycleLock, RefusesTheMainThread) {
    NativeSessionFolder folder;
    testing::ScopedMainThread main;
    EXPECT_EQ(acquireCode(folder), EDEADLK);
    // The refusal comes before the lock file is created.
    EXPECT_TRUE(folder.names().empty());
}

}  // namespace
}  // namespace tessarine
