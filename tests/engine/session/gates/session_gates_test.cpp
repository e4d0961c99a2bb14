/*
 * Opens StorageSession on generated fixture storages and checks what it returns and, above all,
 * what it refuses: writes through a read-only session, wrong passwords, handles it did not give
 * out, and blocking work on the main thread. The SessionGates tests share one FAT storage, while
 * EveryStorage builds a fresh one for each fixture kind. Refusals arrive as different exception
 * types: StorageError or StorageBuildPolicyError for storage rules, PlatformError with an errno
 * value for bad handles and for opens or waits that may not go ahead. Where a session is already
 * gone, the tests ask the engine directly with the raw handle number.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/errors/platform_error.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/interface/sources/tvc_sources.h"
#include "engine/session/storage_session.h"
#include "platform/dispatch/serial_queue.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

using session_test::kFileBytes;
using session_test::pattern;

// The storage is built once before the first test and deleted after the last, so a change that one
// test made to its files would show up in those that run later. A new test here must leave the
// tree as it found it.
class SessionGates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { storage = new session_test::FilledStorage(session_test::Kind::fat); }
    static void TearDownTestSuite() { delete storage; }
    static const std::string& path() { return storage->path(); }
    static session_test::FilledStorage* storage;
};
// Null until SetUpTestSuite has run, so path() may be called only from within a test.
session_test::FilledStorage* SessionGates::storage = nullptr;

// Sorting makes a comparison independent of the order in which a file system lists its entries:
// "empty.txt", "docs" and "docs", "empty.txt" both give {"docs", "empty.txt"}.
std::vector<std::string> names(const std::vector<StorageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    std::sort(out.begin(), out.end());
    return out;
}

// Pairs a fixture with what the session must report for it. The two Kind enums differ: the fat,
// exfat and ntfs fixtures all have the session kind container, and only fileSystem tells them
// apart.
struct StorageCase {
    session_test::Kind fixture;
    StorageSession::Kind kind;
    StorageSession::FileSystemType fileSystem;
};

class EveryStorage : public ::testing::TestWithParam<StorageCase> {};

TEST_P(EveryStorage, ReportsKindTypeTreeAndBytesReadOnly) {
    session_test::FilledStorage storage(GetParam().fixture);
    // With false as the last argument the session must report itself read-only, which the refused
    // write at the end of the test depends on.
    StorageSession session(storage.path(), "pw", false);
    EXPECT_TRUE(session.isOpen());
    EXPECT_TRUE(session.isReadOnly());
    EXPECT_EQ(session.kind(), GetParam().kind);
    EXPECT_EQ(session.fileSystemType(), GetParam().fileSystem);
    if (GetParam().kind == StorageSession::Kind::container) {
        EXPECT_GT(session.usableSpace(), 0u);
    }
    EXPECT_EQ(names(session.list("/")), (std::vector<std::string>{"docs", "empty.txt"}));
    // A trailing slash must not change which directory is listed.
    EXPECT_EQ(names(session.list("/docs")), names(session.list("/docs/")));
    EXPECT_EQ(session.readFile("/docs/a.bin"), pattern(kFileBytes));
    EXPECT_TRUE(session.readFile("/empty.txt").empty());
    auto entry = session.stat("/docs/a.bin");
    // Fatal on purpose, because the next line dereferences the optional.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, kFileBytes);
    EXPECT_FALSE(session.exists("/nothing"));
    // The exception alone would not show that the file was spared, so its full contents are read
    // again afterwards.
    EXPECT_THROW(session.writeFile("/docs/a.bin", pattern(3)), StorageError);
    EXPECT_EQ(session.readFile("/docs/a.bin"), pattern(kFileBytes));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryStorage,
                         ::testing::Values(StorageCase{session_test::Kind::archive, StorageSession::Kind::archive,
                                                       StorageSession::FileSystemType::tvArchive},
                                           StorageCase{session_test::Kind::fat, StorageSession::Kind::container,
                                                       StorageSession::FileSystemType::fat12},
                                           StorageCase{session_test::Kind::exfat, StorageSession::Kind::container,
                                                       StorageSession::FileSystemType::exFAT},
                                           StorageCase{session_test::Kind::ntfs, StorageSession::Kind::container,
                                                       StorageSession::FileSystemType::ntfs}));

TEST_F(SessionGates, ReadsClampAtTheEnd) {
    StorageSession session(path(), "pw", true);
    StorageFileHandle file = session.openFile("/docs/a.bin", false);
    std::vector<uint8_t> buffer(100);
    // A read that starts exactly at the end is no error and returns 0. One that starts 40 bytes
    // before the end and asks for 100 returns 40, and those bytes must be the last 40 of the
    // pattern.
    EXPECT_EQ(session.read(file, kFileBytes, buffer.data(), 100), 0);
    EXPECT_EQ(session.read(file, kFileBytes - 40, buffer.data(), 100), 40);
    auto expected = pattern(kFileBytes);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, expected.end() - 40));
    session.closeFile(file);
}

TEST_F(SessionGates, LocalReaderRefusesEveryWrite) {
    StorageSession session(path(), "pw", false);
    // True only for a StorageError of kind readOnly. A body that returns normally or fails with
    // another kind gives false, and an exception of another type leaves the lambda and fails the
    // test.
    auto refused = [](auto&& body) {
        try {
            body();
        } catch (const StorageError& error) {
            return error.kind() == StorageError::Kind::readOnly;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { session.createFile("/new.txt"); }));
    EXPECT_TRUE(refused([&] { session.createDirectory("/new"); }));
    EXPECT_TRUE(refused([&] { session.remove("/empty.txt"); }));
    EXPECT_TRUE(refused([&] { session.rename("/empty.txt", "/e.txt"); }));
    // Write access is refused at the open itself, so there is no handle to close here.
    EXPECT_TRUE(refused([&] { session.openFile("/docs/a.bin", true); }));
    EXPECT_TRUE(refused([&] { session.writeFile("/empty.txt", pattern(3)); }));
    EXPECT_TRUE(session.exists("/empty.txt"));
    EXPECT_FALSE(session.exists("/new.txt"));
}

TEST_F(SessionGates, WrongPasswordAndUnverifiedStreamAreRefused) {
    try {
        StorageSession session(path(), "wrong", true);
        FAIL() << "opened";
    } catch (const StorageError& error) {
        EXPECT_EQ(error.kind(), StorageError::Kind::invalidPassword);
    }
    // A stream with no bytes in it. Probing it answers with code -1 instead of throwing, while
    // building a session on it throws a build policy error, which is a different type from the
    // StorageError of a wrong password.
    class Memory final : public StorageStreamBacking {
        int64_t read(void*, int64_t, uint64_t) override { return 0; }
        int64_t write(const void*, int64_t, uint64_t) override { return 0; }
        uint64_t size() override { return 0; }
        void synchronize() override {}
        bool truncate(uint64_t) override { return false; }
    };
    auto memory = std::make_shared<Memory>();
    EXPECT_EQ(StorageSession::probe(memory).code, -1);
    EXPECT_THROW(StorageSession(memory, "pw", true), StorageBuildPolicyError);
}

TEST_F(SessionGates, PasswordWithNulIsRefusedNotCut) {
    using namespace std::string_literals;
    // The s suffix keeps what follows the NUL, so the session receives 7 characters here and 3 on
    // the next line. As plain C strings both would end after "pw", which is the right password,
    // and the session would open.
    EXPECT_ANY_THROW(StorageSession(path(), "pw\0tail"s, true));
    EXPECT_ANY_THROW(StorageSession(path(), "pw\0"s, true));
}

TEST_F(SessionGates, ProbesRecognizeTheContainer) {
    EXPECT_TRUE(StorageSession::probe(path()).isRecognized());
    // The storage is probed once by path and once through an open descriptor; neither probe takes
    // a password.
    interface_test::Descriptor fd(path());
    auto result = StorageSession::probe(fd.get());
    EXPECT_TRUE(result.isRecognized());
    EXPECT_FALSE(result.isArchive());
}

TEST_F(SessionGates, CloseWithAnOpenFileReportsIt) {
    StorageSession session(path(), "pw", true);
    StorageFileHandle file = session.openFile("/docs/a.bin", false);
    try {
        // A close with a file still open must fail and leave the session usable, otherwise the
        // caller could no longer close that file and try again.
        session.close();
        FAIL() << "closed";
    } catch (const StorageError& error) {
        EXPECT_EQ(error.kind(), StorageError::Kind::hasOpenFiles);
    }
    EXPECT_TRUE(session.isOpen());
    session.closeFile(file);
    session.close();
    // Closing a closed session does nothing and must not throw.
    session.close();
    EXPECT_FALSE(session.isOpen());
    // After the close, kind and stat answer with an empty optional, while list throws.
    EXPECT_EQ(session.kind(), std::nullopt);
    EXPECT_EQ(session.stat("/docs/a.bin"), std::nullopt);
    EXPECT_THROW(session.list("/"), StorageError);
}

// EBADF from one file-handle operation, with nothing else thrown.
int handleErrno(const std::function<void()>& body) {
    // Returns 0 when nothing is thrown and -2 for an exception other than PlatformError, so a
    // comparison with EBADF fails in both cases.
    try {
        body();
    } catch (const PlatformError& error) {
        return error.errorCode();
    } catch (...) {
        return -2;
    }
    return 0;
}

TEST_F(SessionGates, ForeignAndStaleHandlesAreRefused) {
    session_test::FilledStorage other(session_test::Kind::archive);
    StorageSession mine(path(), "pw", true);
    StorageSession theirs(other.path(), "pw", true);
    StorageFileHandle own = mine.openFile("/docs/a.bin", false);
    StorageFileHandle foreign = theirs.openFile("/docs/a.bin", false);
    std::vector<uint8_t> buffer(64);
    const std::vector<uint8_t> expected = pattern(kFileBytes);
    // One table of the five operations that take a handle, so that each bad handle below is tried
    // against all of them.
    struct Use {
        const char* name;
        std::function<void(StorageSession&, StorageFileHandle)> body;
    };
    // Kept apart from buffer, which holds the data compared later. The lambdas capture it by
    // reference, so it has to outlive the table.
    std::vector<uint8_t> scratch(16);
    const Use uses[] = {
        {"read", [&](StorageSession& s, StorageFileHandle f) { s.read(f, 0, scratch.data(), 16); }},
        {"fileSize", [](StorageSession& s, StorageFileHandle f) { s.fileSize(f); }},
        {"write", [&](StorageSession& s, StorageFileHandle f) { s.write(f, 0, scratch.data(), 16); }},
        {"resizeFile", [](StorageSession& s, StorageFileHandle f) { s.resizeFile(f, 0); }},
        {"closeFile", [](StorageSession& s, StorageFileHandle f) { s.closeFile(f); }},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        // Another session's handle, and numbers nobody gave out.
        EXPECT_EQ(handleErrno([&] { use.body(mine, foreign); }), EBADF);
        EXPECT_EQ(handleErrno([&] { use.body(mine, StorageFileHandle{-1}); }), EBADF);
        // Assumes that the session has given out no number as high as own.raw + 1000.
        EXPECT_EQ(handleErrno([&] { use.body(mine, StorageFileHandle{own.raw + 1000}); }), EBADF);
    }
    // Nothing was touched: both files still read in their own sessions.
    ASSERT_EQ(mine.read(own, 0, buffer.data(), 64), 64);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin()));
    ASSERT_EQ(theirs.read(foreign, 0, buffer.data(), 64), 64);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin()));
    // A closed handle is stale, even once the engine hands its number out again.
    mine.closeFile(own);
    // The other session opens a file right after own is closed, so the engine may reuse that
    // number. The refusal therefore has to come from what mine knows of its own handles, not from
    // the engine finding the number unused.
    StorageFileHandle reopened = theirs.openFile("/empty.txt", false);
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        EXPECT_EQ(handleErrno([&] { use.body(mine, own); }), EBADF);
    }
    // Had one of the refused calls reached the engine under a reused number, closeFile would have
    // closed this file and the size query would fail.
    EXPECT_EQ(theirs.fileSize(reopened), 0u);
    theirs.closeFile(reopened);
    // After the session's close every handle it gave out is stale.
    StorageFileHandle beforeClose = theirs.openFile("/docs/a.bin", false);
    theirs.closeFile(foreign);
    theirs.closeFile(beforeClose);
    StorageFileHandle last = mine.openFile("/docs/a.bin", false);
    // close() refuses while a file is open, so the handle is closed first. On the closed session
    // the handle operations must still answer EBADF and not a StorageError.
    mine.closeFile(last);
    mine.close();
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        EXPECT_EQ(handleErrno([&] { use.body(mine, last); }), EBADF);
    }
}

// Every engine storage slot is free again: the storage opens and closes.
bool storageReopens(const std::string& path) {
    StorageSession again(path, "pw", true);
    return again.isOpen();
}

TEST_F(SessionGates, ReleaseWithOpenFilesClosesThemAndTheStorage) {
    // Declared outside the block because the raw number is needed after the session is destroyed.
    int32_t fileHandle = -1;
    {
        StorageSession session(path(), "pw", true);
        fileHandle = session.openFile("/docs/a.bin", false).raw;
    }
    EXPECT_EQ(storage_apple_seekFile(fileHandle, 0, 2), -1);  // the file was closed with the storage
    EXPECT_TRUE(storageReopens(path()));
}

TEST_F(SessionGates, MainThreadReleaseDefersTheClose) {
    auto session = std::make_unique<StorageSession>(path(), "pw", true);
    int32_t fileHandle = session->openFile("/docs/a.bin", false).raw;
    {
        testing::ScopedMainThread mainThread;
        session.reset();
    }
    // The release under mainThread leaves the close to the utility queue. Without this wait the
    // file could still be open when the engine is asked about it.
    utilityQueue().drain();
    EXPECT_EQ(storage_apple_seekFile(fileHandle, 0, 2), -1);
}

// The same correct password is used for all three opens, so the first two refusals can only come
// from the calling thread and from the protection count.
TEST_F(SessionGates, KeyOpensRefuseMainThreadAndProtection) {
    StorageSession::KeyCredentials credentials;
    const uint8_t pw[] = {'p', 'w'};
    // The span only points at pw, which must live as long as credentials is used. Its length is 2,
    // with no terminating NUL.
    credentials.password = std::span<const uint8_t>(pw);
    {
        testing::ScopedMainThread mainThread;
        try {
            StorageSession session(path(), credentials, true);
            FAIL();
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.errorCode(), EDEADLK);
        }
    }
    // The count alone is enough for ENOTSUP; no protection credential is supplied. It is set back
    // to 0 before the open that must succeed.
    credentials.protectionCredentialCount = 1;
    try {
        StorageSession session(path(), credentials, true);
        FAIL();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), ENOTSUP);
    }
    credentials.protectionCredentialCount = 0;
    StorageSession session(path(), credentials, false);
    EXPECT_TRUE(session.isReadOnly());
    EXPECT_EQ(session.readFile("/docs/a.bin"), pattern(kFileBytes));
}

TEST_F(SessionGates, GuardedWaitsRefuseTheMainThreadAndClosedSessions) {
    interface_test::Descriptor fd(path());
    StorageSession session(fd.get(), "pw", true);
    // Off the main thread both calls go through, which shows that the EDEADLK below is due to the
    // thread and not to the session.
    EXPECT_NO_THROW(session.synchronizeGuardedWrites());
    EXPECT_NO_THROW(session.checkWritableFileSystem());
    {
        testing::ScopedMainThread mainThread;
        auto code = [](const std::function<void()>& body) {
            try {
                body();
            } catch (const PlatformError& error) {
                return error.errorCode();
            }
            return 0;
        };
        EXPECT_EQ(code([&] { session.synchronizeGuardedWrites(); }), EDEADLK);
        EXPECT_EQ(code([&] { session.checkWritableFileSystem(); }), EDEADLK);
    }
    session.close();
    EXPECT_THROW(session.synchronizeGuardedWrites(), StorageError);
    // fcntl with F_GETFD returns -1 for a closed descriptor, so this shows that the session did
    // not close the one it was given.
    EXPECT_NE(fcntl(fd.get(), F_GETFD), -1);  // the caller's descriptor stays open
}

TEST(ProtectedSource, NeverMakesASession) {
    // Reading or writing data throws logic_error, which the catch below does not match, so it
    // would fail the test if it got out. The other methods return harmless values and may be
    // called freely.
    class Untouched final : public TVCReadWriteSource {
    public:
        uint64_t length() const override { return 0; }
        size_t read(void*, size_t, uint64_t) override { throw std::logic_error("read"); }
        void verify() override {}
        bool isWritable() const override { return true; }
        size_t write(const void*, size_t, uint64_t) override { throw std::logic_error("write"); }
        void synchronize() override {}
    } source;
    try {
        StorageSession::openProtectedSource(source, {}, nullptr);
    } catch (const StorageBuildPolicyError& error) {
        EXPECT_EQ(error.kind(), StorageBuildPolicyError::Kind::readOnlyEdition);
    }
}

TEST(SessionValues, FileSystemTypesAndProbeResults) {
    // 5 is the raw value of exFAT, so 6 and -1 test values beyond the known types and must give an
    // empty optional instead of a made-up type.
    EXPECT_EQ(StorageSession::fileSystemTypeFromRaw(6), std::nullopt);
    EXPECT_EQ(StorageSession::fileSystemTypeFromRaw(-1), std::nullopt);
    EXPECT_EQ(StorageSession::fileSystemTypeFromRaw(5), StorageSession::FileSystemType::exFAT);
    // These limits are 2^32 - 1 for FAT32 and 2^63 - 1, the largest int64_t, for NTFS.
    EXPECT_EQ(StorageSession::maximumFileSize(StorageSession::FileSystemType::fat32), 4294967295u);
    EXPECT_EQ(StorageSession::maximumFileSize(StorageSession::FileSystemType::ntfs), 9223372036854775807u);
    // 0xFFFF and 0x10000 are neighbours, so the two checks pin the step from a container's
    // encrypted header to an archive. A negative code such as -2 means that nothing was
    // recognized.
    EXPECT_TRUE((StorageSession::ProbeResult{0xFFFF}).hasEncryptedHeader());
    EXPECT_TRUE((StorageSession::ProbeResult{0x10000}).isArchive());
    EXPECT_FALSE((StorageSession::ProbeResult{-2}).isRecognized());
}

}  // namespace
}  // namespace tessarine
