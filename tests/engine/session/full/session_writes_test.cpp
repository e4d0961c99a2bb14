/*
 * Runs sessions opened for writing against scratch storages and checks what is left on disk, how
 * failures are classified and which handles a session accepts. Results are mostly proved by
 * reading back, often through a second session opened after the first has gone. Two engine calls
 * are wrapped at link time, so a test can count reads or force a write to fail through globals.
 * Those globals are shared by the whole test binary: a test sets them just before the call it
 * measures, and a forced failure has to be cleared afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "engine/session/storage_session.h"
#include "tests/engine/session/session_fixture.h"

// Counts the storage API's read calls that the session makes; the linker
// wraps the (C++-mangled) storage_apple_readFile.
std::atomic<int> engineReads{0};
extern "C" int32_t __real__Z22storage_apple_readFileiPvij(int32_t fileHandle, void* buffer, int32_t offset,
                                                          uint32_t count);
// With the linker's wrap option, calls to the plain symbol land here and the __real_ name reaches
// the engine. The arguments and the result pass through unchanged, so counting does not alter what
// a session reads.
extern "C" int32_t __wrap__Z22storage_apple_readFileiPvij(int32_t fileHandle, void* buffer, int32_t offset,
                                                          uint32_t count) {
    ++engineReads;
    return __real__Z22storage_apple_readFileiPvij(fileHandle, buffer, offset, count);
}

// Makes the storage API's next write calls answer a given result and errno.
std::optional<std::pair<int32_t, int>> writeFailure;
extern "C" int32_t __real__Z23storage_apple_writeFileiPKvij(int32_t fileHandle, const void* buffer, int32_t offset,
                                                            uint32_t count);
extern "C" int32_t __wrap__Z23storage_apple_writeFileiPKvij(int32_t fileHandle, const void* buffer, int32_t offset,
                                                            uint32_t count) {
    // While a failure is set the engine is not called, so nothing reaches the storage. It is not
    // consumed by one call: every write fails until the test resets it. errno is set just before
    // returning, because the caller looks at it after the result.
    if (writeFailure) {
        errno = writeFailure->second;
        return writeFailure->first;
    }
    return __real__Z23storage_apple_writeFileiPKvij(fileHandle, buffer, offset, count);
}

namespace tessarine {
namespace {

using session_test::pattern;

class SessionWrites : public ::testing::Test {
protected:
    const std::string& path() const { return storage.path(); }
    // GoogleTest builds a new fixture object for each test, so every test starts from its own
    // freshly filled storage and may change it freely.
    session_test::FilledStorage storage{session_test::Kind::fat};
};

class EveryStorageWrites : public ::testing::TestWithParam<session_test::Kind> {
protected:
    const std::string& path() const { return storage.path(); }
    session_test::FilledStorage storage{GetParam()};
};

// The writing session is destroyed at the end of the inner block, before the read-only one opens.
// The checks therefore see what was stored, not what the first session still held in memory.
TEST_P(EveryStorageWrites, WritesRenamesAndDeletesSurviveReopening) {
    {
        StorageSession session(path(), "pw", false);
        EXPECT_FALSE(session.isReadOnly());
        session.createDirectory("/new");
        session.writeFile("/new/b.bin", pattern(70000, 3));
        session.rename("/docs/a.bin", "/docs/c.bin");
        session.remove("/empty.txt");
        session.writeFile("/zero.txt", {});
    }
    StorageSession session(path(), "pw", true);
    EXPECT_EQ(session.readFile("/new/b.bin"), pattern(70000, 3));
    EXPECT_EQ(session.readFile("/docs/c.bin"), pattern(session_test::kFileBytes));
    EXPECT_FALSE(session.exists("/docs/a.bin"));
    EXPECT_FALSE(session.exists("/empty.txt"));
    EXPECT_TRUE(session.readFile("/zero.txt").empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryStorageWrites,
                         ::testing::Values(session_test::Kind::archive, session_test::Kind::fat,
                                           session_test::Kind::exfat, session_test::Kind::ntfs));

// Gives the kind of the StorageError that the body throws. Another exception type is not caught
// and fails the test by escaping. When nothing is thrown, the failure is recorded and openFailed
// is returned as a filler; no caller here expects that kind, so the comparison fails as well.
StorageError::Kind failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const StorageError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no failure";
    return StorageError::Kind::openFailed;
}

TEST_F(SessionWrites, FailuresAreClassifiedByThePath) {
    StorageSession session(path(), "pw", false);
    EXPECT_EQ(failureOf([&] { session.createFile("/empty.txt"); }), StorageError::Kind::alreadyExists);
    EXPECT_EQ(failureOf([&] { session.createDirectory("/docs"); }), StorageError::Kind::alreadyExists);
    EXPECT_EQ(failureOf([&] { session.remove("/missing"); }), StorageError::Kind::notFound);
    EXPECT_EQ(failureOf([&] { session.rename("/missing", "/x"); }), StorageError::Kind::notFound);
    EXPECT_EQ(failureOf([&] { session.openFile("/missing", false); }), StorageError::Kind::notFound);
    // Truncating a path that no earlier step made is expected to leave an empty file there, not to
    // report notFound as openFile does above.
    session.truncateFile("/made.txt");
    EXPECT_EQ(session.stat("/made.txt")->size, 0u);
}

TEST_F(SessionWrites, WritePastTheEndFillsZerosAndRangesAreChecked) {
    StorageSession session(path(), "pw", false);
    session.writeFile("/w.bin", pattern(20));
    StorageFileHandle file = session.openFile("/w.bin", true);
    // A write of no bytes accepts a null buffer and must not change the size, which stays 20.
    EXPECT_EQ(session.write(file, 0, nullptr, 0), 0);
    EXPECT_EQ(session.fileSize(file), 20u);
    auto tail = pattern(5, 9);
    // The file ends at 20 and the write starts at 30, so bytes 20 to 29 become zeros and the size
    // becomes 30 + 5 = 35.
    EXPECT_EQ(session.write(file, 30, tail.data(), 5), 5);
    // The offset is one below the largest signed 64-bit value, so adding 5 would overflow it. The
    // size of 35 checked below also shows that the refused write added nothing.
    EXPECT_EQ(failureOf([&] { session.write(file, 0x7FFFFFFFFFFFFFFEull, tail.data(), 5); }),
              StorageError::Kind::invalidArgument);
    session.closeFile(file);
    auto bytes = session.readFile("/w.bin");
    ASSERT_EQ(bytes.size(), 35u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 30), std::vector<uint8_t>(10, 0));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 30, bytes.end()), tail);
}

// EBADF from one handle operation, with nothing else thrown.
int resizeErrno(const std::function<void()>& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        return error.errorCode();
    } catch (...) {
        // Neither -2 for a different exception nor 0 for no exception equals EBADF, so a
        // comparison with EBADF passes just for a PlatformError carrying that code.
        return -2;
    }
    return 0;
}

// A resize has to check that the handle belongs to the calling session. Handing the bare number to
// the engine could cut a file that another session has open.
TEST_F(SessionWrites, ResizeCutsOnlyItsOwnFiles) {
    session_test::FilledStorage other(session_test::Kind::archive);
    StorageSession mine(path(), "pw", false);
    StorageSession theirs(other.path(), "pw", false);
    StorageFileHandle foreign = theirs.openFile("/docs/a.bin", true);
    StorageFileHandle stale = mine.openFile("/docs/a.bin", true);
    mine.closeFile(stale);
    // Opened right after the close above, so the engine may give the freed number to this file. In
    // that case the stale handle of one session names a live file of the other, which is the
    // dangerous case.
    StorageFileHandle reused = theirs.openFile("/empty.txt", true);
    // The file needs some content, or a wrong cut to 0 would go unnoticed in the size check below.
    theirs.write(reused, 0, pattern(64).data(), 64);
    const struct {
        const char* name;
        StorageFileHandle handle;
    } refused[] = {{"another session's", foreign},
                   {"closed, its number perhaps given out again", stale},
                   {"never given out", StorageFileHandle{-1}}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resizeErrno([&] { mine.resizeFile(row.handle, 0); }), EBADF);
    }
    EXPECT_EQ(theirs.fileSize(foreign), session_test::kFileBytes);
    EXPECT_EQ(theirs.fileSize(reused), 64u);
    theirs.closeFile(foreign);
    theirs.closeFile(reused);
    // Its own file it cuts.
    StorageFileHandle own = mine.openFile("/docs/a.bin", true);
    mine.resizeFile(own, 1000);
    EXPECT_EQ(mine.fileSize(own), 1000u);
    mine.closeFile(own);
    // Both storages hold a file at this path. The one cut to 1000 bytes was in the other storage,
    // so this one must still be whole.
    EXPECT_EQ(theirs.readFile("/docs/a.bin"), pattern(session_test::kFileBytes));
}

TEST(ArchiveRangeWrites, RewriteWholeChunksAroundTheRange) {
    session_test::FilledStorage archive(session_test::Kind::archive);
    StorageSession session(archive.path(), "pw", false);
    auto expected = pattern(1000000, 5);
    session.writeFile("/r.bin", expected);
    StorageFileHandle file = session.openFile("/r.bin", true);
    auto middle = pattern(10, 77);
    // 524290 is 512 KiB + 2, so the ten bytes lie just after a 512 KiB boundary and the data on
    // both sides of them must survive the rewrite.
    EXPECT_EQ(session.write(file, 524290, middle.data(), 10), 10);
    std::copy(middle.begin(), middle.end(), expected.begin() + 524290);
    auto tail = pattern(30, 99);
    EXPECT_EQ(session.write(file, 1000010, tail.data(), 30), 30);  // past the end: ten zeros, then the tail
    // The expected content is built the same way: 1000000 bytes grow to 1000010 with zeros, then
    // 30 bytes of tail make 1000040.
    expected.resize(1000010, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    session.closeFile(file);
    EXPECT_EQ(session.readFile("/r.bin"), expected);
}

TEST(FullEditionStatics, PasswordsAndMarkChangeTheStorage) {
    interface_test::FixtureContainer container("pw", false, true);
    try {
        StorageSession::changePassword(container.path(), "wrong", "new");
        FAIL() << "changed";
    } catch (const StorageError& error) {
        EXPECT_EQ(error.kind(), StorageError::Kind::invalidPassword);
    }
    // The old password still works here, which shows that the refused attempt above left the
    // storage as it was.
    StorageSession::changePassword(container.path(), "pw", "new");
    EXPECT_TRUE(StorageSession(container.path(), "new", true).isOpen());
    container.mark("office-laptop");
    EXPECT_EQ(StorageSession::busiedName(container.path()), "office-laptop");
    // The full edition writes this computer's mark over it, and clears it.
    StorageSession::setBusiedName(container.path(), "host");
    EXPECT_EQ(StorageSession::busiedName(container.path()), "host");
    StorageSession::setBusiedName(container.path(), std::nullopt);
    EXPECT_EQ(StorageSession::busiedName(container.path()), std::nullopt);
    // Opening once more shows that writing and clearing the mark did not damage what the password
    // opens.
    EXPECT_TRUE(StorageSession(container.path(), "new", true).isOpen());
}

TEST(FullEditionStreams, StreamOpenReadsAndWrites) {
    session_test::FilledStorage storage(session_test::Kind::fat);
    auto backing = FileDescriptorStreamBacking::opening(storage.path(), true);
    {
        StorageSession session(backing, "pw", false);
        EXPECT_FALSE(session.isReadOnly());
        EXPECT_EQ(session.readFile("/docs/a.bin"), pattern(session_test::kFileBytes));
        session.writeFile("/s.txt", pattern(10));
    }
    // This session opens by path instead of through the stream, so it proves that the stream's
    // writes reached the file itself.
    StorageSession session(storage.path(), "pw", true);
    EXPECT_EQ(session.readFile("/s.txt"), pattern(10));
}

// The engine opens no stream over callbacks with keys: the full edition
// refuses such a session plainly, with the answer of the engine's stub.
TEST(FullEditionStreams, KeyCredentialStreamOpensAreRefused) {
    session_test::FilledStorage storage(session_test::Kind::fat);
    auto backing = FileDescriptorStreamBacking::opening(storage.path(), true);
    StorageSession::KeyCredentials credentials;
    const uint8_t pw[] = {'p', 'w'};
    // The span does not own the bytes, so the array must outlive the open. An array of two
    // characters also keeps a terminating NUL out of the password.
    credentials.password = std::span<const uint8_t>(pw);
    try {
        StorageSession session(backing, credentials, true);
        FAIL() << "opened";
    } catch (const TVCSectorFailure& failure) {
        EXPECT_EQ(failure.domain, 1);
        EXPECT_EQ(failure.code, EACCES);
    }
}

TEST_F(SessionWrites, EngineWriteFailuresAreClassified) {
    StorageSession session(path(), "pw", false);
    session.writeFile("/w.bin", pattern(10));
    // The file is written and opened before a failure is set, since the setup writes go through
    // the same wrapper.
    StorageFileHandle file = session.openFile("/w.bin", true);
    auto bytes = pattern(4);
    writeFailure = {-1, ENOSPC};
    try {
        session.write(file, 0, bytes.data(), 4);
        ADD_FAILURE() << "written";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), ENOSPC);
    }
    // A result of 0 with errno 0 is a write that made no progress and gave no reason. There is no
    // system error to pass on, so a StorageError is expected in place of a PlatformError.
    writeFailure = {0, 0};
    try {
        session.write(file, 0, bytes.data(), 4);
        ADD_FAILURE() << "written";
    } catch (const StorageError& error) {
        EXPECT_EQ(error, StorageError::operationFailed("write", "", -1));
    }
    // Cleared before the close, so that neither the close nor a later test meets the forced
    // failure.
    writeFailure.reset();
    session.closeFile(file);
}

// A flush that fails when a file is closed reaches the caller, and the file
// is closed all the same. The archive's next update must grow its file,
// which a file-size limit refuses (EFBIG) as a full disk would.
TEST(FullEditionArchives, AFailedFlushAtFileCloseIsReported) {
    session_test::FilledStorage storage(session_test::Kind::archive);
    StorageSession session(storage.path(), "pw", false);
    StorageFileHandle file = session.openFile("/docs/a.bin", true);
    const auto bytes = pattern(5000);
    ASSERT_EQ(session.write(file, 0, bytes.data(), int64_t(bytes.size())), int64_t(bytes.size()));
    struct stat st {};
    // The size is taken after the write and becomes the limit, so whatever the close still has to
    // append goes beyond it.
    ASSERT_EQ(::stat(storage.path().c_str(), &st), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    // Lowering the soft limit alone lets the process raise it again afterwards; a lowered hard
    // limit could not be raised without privileges.
    limit.rlim_cur = rlim_t(st.st_size);
    // SIGXFSZ ends the process by default. It has to be ignored before the limit is lowered, so
    // that the write returns EFBIG instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool reported = false;
    try {
        session.closeFile(file);
    } catch (const StorageError& error) {
        reported = true;
        EXPECT_NE(error, StorageError::operationFailed("closeFile", "", 0));
    }
    // The limit and the signal handler belong to the whole process, so both are restored before
    // the remaining checks.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(reported) << "the failed flush was swallowed";
    EXPECT_ANY_THROW(session.closeFile(file)) << "the handle was released";
}

TEST(SessionLargeReads, ThreeMebibytesTakeThreeEngineCalls) {
    interface_test::FixtureContainer unused("pw", false, false);  // registers the cipher library
    std::string storagePath = interface_test::temporaryPath("tessarine-large");
    {
        // Without O_CREAT this needs the temporary file to exist already.
        int fd = ::open(storagePath.c_str(), O_RDWR | O_CLOEXEC);
        const uint8_t seed[32] = {4, 5, 6};
        int32_t handle = storage_apple_create(fd, "pw", seed, sizeof seed, 5 * 1024 * 1024, nullptr);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(storage_apple_close(handle), 0);
        ::close(fd);
    }
    const size_t size = 3 * 1024 * 1024;
    {
        StorageSession session(storagePath, "pw", false);
        session.writeFile("/big.bin", pattern(size, 1));
    }
    // A new session is opened so that nothing kept from writing the file can serve the read and
    // lower the count.
    StorageSession session(storagePath, "pw", true);
    StorageFileHandle file = session.openFile("/big.bin", false);
    std::vector<uint8_t> buffer(size);
    // Zeroed after the opens, because reads made while opening the storage and the file would be
    // counted too.
    engineReads = 0;
    EXPECT_EQ(session.read(file, 0, buffer.data(), int64_t(size)), int64_t(size));
    // Three calls for 3 MiB means 1 MiB a call on average; splitting the read into smaller pieces
    // would raise the count.
    EXPECT_EQ(engineReads.load(), 3);
    EXPECT_EQ(buffer, pattern(size, 1));
    session.closeFile(file);
    unlink(storagePath.c_str());
}

}  // namespace
}  // namespace tessarine
