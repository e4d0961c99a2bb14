#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/guard/events/leased_storage.h"
#include "tests/guard/events/recording_event_service.h"
#include "tests/support/syscall_gate.h"

namespace tessarine::testing {
namespace {

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

class SyscallGateTest : public ::testing::Test, protected LeasedStorageFolder {
protected:
    explicit SyscallGateTest(bool ready = true)
        : events(ready), gate(events.source, events.clock, true), calls(gate.calls()) {
        events.publish(snapshot());
    }

    RecordingEventService events;
    SyscallGate gate;
    FileSystemCalls calls;
};

TEST_F(SyscallGateTest, RenamingTheFolderAboveALeasedStorageIsRefusedWithOneLineAndOneNotice) {
    const std::string inner = folder.file("Storages/inner");
    errno = 0;
    EXPECT_EQ(calls.renameat2(AT_FDCWD, inner.c_str(), AT_FDCWD, folder.file("Storages/moved").c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(exists(storage));
    EXPECT_FALSE(exists(folder.file("Storages/moved")));

    const auto lines = events.authLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("AUTH event=6 seq=1 denied=true managedPermit=false response=0 "
                             "beforeDeadline=true actorPID=" +
                             std::to_string(::getpid()) + " actorUID=" + std::to_string(::geteuid())))
        << lines[0];
    const auto queued = events.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].reason, StorageGuardDenialNotice::Reason::openStorage);
    EXPECT_FALSE(queued[0].source);
    EXPECT_TRUE(queued[0].onCallbackThread);
}

TEST_F(SyscallGateTest, OnlyAllowedCallsReachTheFileSystem) {
    EXPECT_EQ(calls.unlinkat(AT_FDCWD, storage.c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(exists(storage));
    EXPECT_EQ(calls.truncate(storage.c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(calls.openat(AT_FDCWD, storage.c_str(), O_WRONLY | O_CLOEXEC, 0), -1);
    EXPECT_EQ(errno, EPERM);
    const int reader = calls.openat(AT_FDCWD, storage.c_str(), O_RDONLY | O_CLOEXEC, 0);
    EXPECT_GE(reader, 0);
    if (reader >= 0) ::close(reader);
    struct stat status {};
    ASSERT_EQ(::stat(storage.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 7);

    // Relative to a folder descriptor, as client code calls it.
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(calls.unlinkat(directory, "notes.txt", 0), 0);
    EXPECT_EQ(calls.unlinkat(directory, "notes.txt", 0), -1);
    EXPECT_EQ(errno, ENOENT);
    ::close(directory);
    EXPECT_FALSE(exists(folder.file("notes.txt")));
    // Only the refused unlink is audited: open and truncate refusals are not.
    EXPECT_EQ(events.authLines().size(), 1u);
}

TEST_F(SyscallGateTest, ExclusiveCreationIsReportedOnceItSucceeded) {
    const std::string created = folder.file("new.TVC");
    const int fd = calls.openat(AT_FDCWD, created.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(calls.openat(AT_FDCWD, created.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    const auto receipts = events.receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].path, created);
    EXPECT_EQ(receipts[0].node, nodeAt(created));
    const auto token = ProcessToken::current()->bytes();
    EXPECT_EQ(receipts[0].peer, std::vector<uint8_t>(token.begin(), token.end()));
}

class SyscallGateBeforeControlTest : public SyscallGateTest {
protected:
    SyscallGateBeforeControlTest() : SyscallGateTest(false) {}
};

TEST_F(SyscallGateBeforeControlTest, EveryCallGoesThrough) {
    EXPECT_EQ(calls.truncate(storage.c_str(), 1), 0);
    EXPECT_EQ(calls.renameat2(AT_FDCWD, folder.file("Storages/inner").c_str(), AT_FDCWD,
                              folder.file("Storages/moved").c_str(), 0),
              0);
    EXPECT_EQ(calls.unlinkat(AT_FDCWD, folder.file("Storages/moved/a.tvc").c_str(), 0), 0);
    EXPECT_TRUE(events.authLines().empty());
    EXPECT_TRUE(events.offered().empty());
}

}  // namespace
}  // namespace tessarine::testing
