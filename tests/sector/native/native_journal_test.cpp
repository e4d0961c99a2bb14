/*
 * Records are written with NativeTVCJournal::write into a private session folder, and the tests
 * then look at what is on disk: content, mode, owner and the names left behind. The names matter
 * because a write goes through a temporary ".pending" file that is renamed onto the target, so a
 * stray one betrays a write that was not cleaned up. Failures are provoked through folder
 * permissions, links, a lowered file-size limit and a target that cannot be replaced. posixCodeOf
 * turns the thrown error into its errno value, with 0 for success.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "sector/native/native_tvc_journal.h"
#include "tests/sector/native/native_test_folder.h"

namespace tessarine {
namespace {

using testing::NativeSessionFolder;
using testing::posixCodeOf;

// A missing file reads as empty text, just like an empty one; where that matters, the tests check
// the folder's names as well.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool noPendingFiles(const NativeSessionFolder& folder) {
    for (const auto& name : folder.names())
        if (name.ends_with(".pending")) return false;
    return true;
}

// Lowers the file-size limit of the process for one scope, so that a write
// past it fails (EFBIG) as a full disk would.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG instead.
        savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit is lifted before the signal gets its old handling back, so there is no moment in
    // which a long write could end the process.
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, savedSignal_);
    }

private:
    rlimit saved_{};
    sighandler_t savedSignal_;
};

TEST(NativeJournal, WritesUpToTheLimitPrivatelyAndRefusesMoreBeforeTouchingAnything) {
    NativeSessionFolder folder;
    const std::string full(NativeTVCJournal::kMaximumLength, 'a');
    NativeTVCJournal::write(full, folder.fileURL("A.json"));
    EXPECT_EQ(contentOf(folder.file("A.json")), full);
    struct stat status {};
    ASSERT_EQ(::stat(folder.file("A.json").c_str(), &status), 0);
    // The mask drops the file type from st_mode and keeps the permission bits together with
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, ::getuid());

    // One byte over the limit, and under a new name, so that even an empty file made before the
    // check would show in the folder.
    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(full + "b", folder.fileURL("B.json")); }), EINVAL);
    EXPECT_EQ(folder.names(), std::set<std::string>{"A.json"});

    // Replacing, and an empty write.
    NativeTVCJournal::write(std::string_view("new"), folder.fileURL("A.json"));
    EXPECT_EQ(contentOf(folder.file("A.json")), "new");
    // A default string_view has a null data pointer and length 0. It still replaces the record,
    // leaving an empty file rather than the old text.
    NativeTVCJournal::write(std::string_view(), folder.fileURL("A.json"));
    EXPECT_EQ(contentOf(folder.file("A.json")), "");
    EXPECT_EQ(folder.names(), std::set<std::string>{"A.json"});

    // A crash's leftover does not disturb later writes and is left alone.
    const std::string leftover = ".00000000-0000-4000-8000-000000000000.pending";
    std::ofstream(folder.file(leftover)) << "half";
    NativeTVCJournal::write(std::string_view("again"), folder.fileURL("A.json"));
    EXPECT_EQ(folder.names(), (std::set<std::string>{"A.json", leftover}));

    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string_view("x"), *StorageURL::parse("smb://h/x")); }),
              EINVAL);
}

TEST(NativeJournal, RefusesAFolderOpenToOthersOwnedByAnotherUserOrReachedThroughALink) {
    NativeSessionFolder folder;
    ::chmod(folder.path().c_str(), 0750);
    // Mode 0750 lets the group in, although not to write, and that is already refused. The empty
    // folder shows that the check comes before the temporary file is made.
    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string_view("x"), folder.fileURL("A.json")); }), EACCES);
    EXPECT_TRUE(folder.names().empty());
    ::chmod(folder.path().c_str(), 0700);

    // The folder behind the link has the right mode and owner, so the link is the only reason left
    // for refusing.
    ASSERT_EQ(::mkdir(folder.file("private").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(folder.file("private").c_str(), folder.file("link").c_str()), 0);
    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string_view("x"), folder.fileURL("link/A.json")); }),
              ENOTDIR);  // what Linux answers for O_DIRECTORY|O_NOFOLLOW on a link
    // A missing folder is reported, not created.
    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string_view("x"), folder.fileURL("none/A.json")); }),
              ENOENT);

    if (::getuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
    ASSERT_EQ(::chown(folder.file("private").c_str(), 65534, 65534), 0);
    // Root can normally write into anyone's folder, so EACCES comes from the journal's own
    // comparison of the owner and not from the kernel's permission check.
    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string_view("x"), folder.fileURL("private/A.json")); }),
              EACCES);
    EXPECT_TRUE(std::filesystem::is_empty(folder.file("private")));
}

TEST(NativeJournal, AFailedWriteOrRenameLeavesTheOldRecordAndNoTemporaryFile) {
    NativeSessionFolder folder;
    NativeTVCJournal::write(std::string_view("old record"), folder.fileURL("A.json"));
    {
        // The limit holds for the whole process, so the block keeps it to this one write. 4096
        // bytes do not fit into 100, and the error comes while the temporary file is being filled,
        // before the old record is touched.
        ScopedFileSizeLimit limit(100);
        EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string(4096, 'n'), folder.fileURL("A.json")); }),
                  EFBIG);
    }
    EXPECT_EQ(contentOf(folder.file("A.json")), "old record");
    EXPECT_EQ(folder.names(), std::set<std::string>{"A.json"});

    // A target that is a folder with content cannot be replaced.
    ASSERT_EQ(::mkdir(folder.file("B.json").c_str(), 0700), 0);
    std::ofstream(folder.file("B.json/inside")) << "kept";
    // Here the temporary file is complete and the rename fails. Only "some error" is asked for,
    // since the exact code is not what matters.
    EXPECT_NE(posixCodeOf([&] { NativeTVCJournal::write(std::string_view("x"), folder.fileURL("B.json")); }), 0);
    EXPECT_TRUE(noPendingFiles(folder));
    EXPECT_EQ(contentOf(folder.file("B.json/inside")), "kept");
}

// Processes forked from one that has written already, and threads within
// each, write side by side into one folder: every temporary name is their
// own, so no write meets another's file.
TEST(NativeJournal, ForkedProcessesAndThreadsNeverShareATemporaryName) {
    NativeSessionFolder folder;
    // This write comes before the fork on purpose: whatever state the process keeps for making
    // names is then copied into every child, and names drawn from it alone would be the same in
    // all of them.
    NativeTVCJournal::write(std::string_view("before the fork"), folder.fileURL("parent.json"));
    constexpr int kChildren = 4, kThreads = 2, kWrites = 400;
    // The pipe is a starting gate. Nobody writes to it; the children wait in read until its last
    // writing end is closed, so that they begin together.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // A child leaves only through _exit, so it never runs the destructor of folder, which
        // belongs to the parent, nor the rest of the test. Status 3 means the gate failed, 1 that
        // a write failed.
        if (pid == 0) {
            ::close(start[1]);
            char go = 0;
            // read returns 0 only when no writing end is open anywhere, which is why the child
            // closes its own inherited copy first.
            if (::read(start[0], &go, 1) != 0) ::_exit(3);  // released when the parent closes its end
            std::atomic<int> failures = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    // Each thread has its own target, so the writers can only meet in their
                    // temporary names.
                    const auto target = folder.fileURL(std::to_string(child) + "-" + std::to_string(t) + ".json");
                    for (int i = 0; i < kWrites; ++i) {
                        try {
                            NativeTVCJournal::write(std::to_string(i), target);
                        } catch (...) {
                            // An exception leaving a thread would end the whole process, so it is
                            // counted instead.
                            ++failures;
                        }
                    }
                });
            for (auto& thread : threads) thread.join();
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(noPendingFiles(folder));
    // One file from the parent and 4 * 2 from the threads make 9.
    EXPECT_EQ(folder.names().size(), size_t(1 + kChildren * kThreads));
    // Child 3 and thread 1 are the last of each, and the last of 400 writes leaves "399".
    EXPECT_EQ(contentOf(folder.file("3-1.json")), std::to_string(kWrites - 1));
}

TEST(NativeJournal, RefusesTheMainThreadEvenForAnEmptyWrite) {
    NativeSessionFolder folder;
    testing::ScopedMainThread main;
    // The thread is checked even when there is nothing to write, so a wrong call does not depend
    // on the data to be noticed.
    EXPECT_EQ(posixCodeOf([&] { NativeTVCJournal::write(std::string_view(), folder.fileURL("A.json")); }), EDEADLK);
    EXPECT_TRUE(folder.names().empty());
}

}  // namespace
}  // namespace tessarine
