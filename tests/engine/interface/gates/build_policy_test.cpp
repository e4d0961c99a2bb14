/*
 * Drives the gates that decide which storage sources and backup targets the local reader edition
 * accepts, and compares the error that comes out with the expected one. The gates throw, so the
 * tests wrap each call in outcome(), which folds success, POSIX errors and policy refusals into
 * one integer. Real files, links and folders in a temporary folder supply the inputs, while scoped
 * helpers simulate the main thread and other filesystem type names. The last test covers the URL
 * type that the gates take as their argument.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_file_system_type_name.h"

namespace tessarine {
namespace {

using testing::LoopMount;
using testing::ScopedMainThread;
using testing::TemporaryFolder;
using PolicyKind = StorageBuildPolicyError::Kind;

// The POSIX code a gate failed with, or 0 when it passed. Policy refusals
// answer -1 - their case.
int outcome(const std::function<void()>& gate) {
    // Other exception types are not caught here; they leave the helper and fail the test that
    // called it.
    try {
        gate();
        return 0;
    } catch (const PlatformError& error) {
        // Checked in passing for each POSIX failure: the domain is the Cocoa one and no
        // description text is attached.
        EXPECT_EQ(error.errorDomain(), "NSPOSIXErrorDomain");
        EXPECT_FALSE(error.localizedDescription());
        return error.errorCode();
    } catch (const StorageBuildPolicyError& error) {
        // Kind 0 becomes -1, kind 1 becomes -2 and so on, so a refusal can collide neither with 0
        // for success nor with a positive errno value.
        return -1 - static_cast<int>(error.kind());
    }
}
constexpr int kNetworkRefusal = -1 - static_cast<int>(PolicyKind::networkStorageUnavailable);
constexpr int kEditionRefusal = -1 - static_cast<int>(PolicyKind::readOnlyEdition);

std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0x42); }

TEST(EditionPolicy, LocalReaderValues) {
    EXPECT_EQ(StorageBuildPolicy::edition(), Edition::localReader);
    EXPECT_TRUE(StorageBuildPolicy::readOnlyMountsOnly());
    EXPECT_FALSE(StorageBuildPolicy::allowsSMBStorageAccess());
    EXPECT_FALSE(StorageBuildPolicy::allowsContainerMutations());
    // In this edition the answer is read-only even when the caller asks for a writable mount; the
    // two-argument form below shows that the full edition honours the same request.
    EXPECT_TRUE(StorageBuildPolicy::effectiveReadOnly(false));
    EXPECT_TRUE(StorageBuildPolicy::effectiveReadOnly(true));
    for (Edition e : {Edition::full, Edition::localReader}) EXPECT_TRUE(StorageBuildPolicy::allowsSourceFileActions(e));
    EXPECT_FALSE(StorageBuildPolicy::effectiveReadOnly(Edition::full, false));
    EXPECT_EQ(outcome([] { StorageBuildPolicy::requireContainerMutation(); }), kEditionRefusal);
    ScopedMainThread mainThread;  // no thread rule for this gate
    EXPECT_EQ(outcome([] { StorageBuildPolicy::requireContainerMutation(); }), kEditionRefusal);
}

TEST(EditionPolicy, ErrorTexts) {
    EXPECT_EQ(StorageBuildPolicyError(PolicyKind::readOnlyEdition).description(),
              "This edition opens storages read-only. Creating or modifying storage contents and headers is "
              "unavailable.");
    EXPECT_EQ(StorageBuildPolicyError(PolicyKind::networkStorageUnavailable).description(),
              "Opening storages through SMB or another network filesystem is unavailable in this edition.");
    EXPECT_EQ(StorageBuildPolicyError(PolicyKind::unverifiedStream).description(),
              "This edition requires a verified local read-only storage source.");
    EXPECT_EQ(StorageBuildPolicyError(PolicyKind::unverifiedStream).errorCode(), 2);
    EXPECT_EQ(StorageBuildPolicyError(PolicyKind::readOnlyEdition).errorDomain(),
              "TessarineEngine.StorageBuildPolicyError");
}

// Two gates of different strictness: the local one looks at where the file lives and accepts a
// writable descriptor, while the read gate also demands read-only access and refuses a directory.
TEST(EditionPolicy, DescriptorGates) {
    TemporaryFolder folder;
    std::ofstream(folder.file("s.tvc")) << "x";
    int readWrite = open(folder.file("s.tvc").c_str(), O_RDWR | O_CLOEXEC);
    int readOnly = open(folder.file("s.tvc").c_str(), O_RDONLY | O_CLOEXEC);
    int directory = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDescriptor(readWrite); }), 0);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireReadDescriptor(readWrite); }), EROFS);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireReadDescriptor(readOnly); }), 0);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireReadDescriptor(directory); }), ENOTSUP);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDescriptor(-1); }), EBADF);
    {
        // The same descriptor passed the read gate a moment ago, so EDEADLK can come only from the
        // thread rule. The inner scope ends the simulation before the descriptors are closed.
        ScopedMainThread mainThread;
        EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireReadDescriptor(readOnly); }), EDEADLK);
        EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDescriptor(readOnly); }), EDEADLK);
    }
    for (int fd : {readWrite, readOnly, directory}) close(fd);
}

TEST(EditionPolicy, URLGates) {
    TemporaryFolder folder;
    std::ofstream(folder.file("s.tvc")) << "x";
    // The link points at a good local file, so the ELOOP expected further down is about the link
    // itself and not about its target.
    ASSERT_EQ(symlink(folder.file("s.tvc").c_str(), folder.file("link.tvc").c_str()), 0);
    auto file = StorageURL::fileURL(folder.file("s.tvc"));
    auto smb = *StorageURL::parse("smb://server/share/s.tvc");
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalURL(file); }), 0);
    // The scheme alone settles this: no server needs to exist, and the answer is a policy refusal
    // instead of a failed lookup.
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalURL(smb); }), kNetworkRefusal);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalFileURL(smb); }), kNetworkRefusal);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalURL(StorageURL::fileURL("/no/such")); }), ENOENT);
    {
        // The volume's type name counts as well; one that cannot be read
        // leaves statfs's answer standing.
        ScopedFileSystemTypeName smbfs([](int, std::string& name) { return name = "smbfs", 0; });
        EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalURL(file); }), kNetworkRefusal);
        EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalFileURL(file); }), kNetworkRefusal);
    }
    {
        ScopedFileSystemTypeName unreadable([](int, std::string&) { return EIO; });
        EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalURL(file); }), 0);
    }
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalFileURL(file); }), 0);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalFileURL(StorageURL::fileURL(folder.file("link.tvc"))); }),
              ELOOP);
    // The file and directory gates mirror each other: a folder given to the file gate is ENOTSUP,
    // a file given to the directory gate is ENOTDIR.
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalFileURL(StorageURL::fileURL(folder.path())); }), ENOTSUP);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDirectoryURL(StorageURL::fileURL(folder.path())); }), 0);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDirectoryURL(file); }), ENOTDIR);
    // The thread rule is tested before the URL. The SMB address now gives EDEADLK instead of the
    // network refusal, and a file given to the directory gate gives EDEADLK instead of ENOTDIR.
    ScopedMainThread mainThread;
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalURL(smb); }), EDEADLK);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalFileURL(file); }), EDEADLK);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDirectoryURL(file); }), EDEADLK);
}

TEST(EditionPolicy, FilesOnDiskImagesAreRefused) {
    // Attaching a loop device depends on the machine, so a reported reason skips the test, whereas
    // a failure after that check counts as a test failure.
    if (auto reason = LoopMount::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    LoopMount loop;
    ASSERT_TRUE(loop.ready()) << "could not attach and mount a loop device";
    std::ofstream(loop.mountPoint() + "/s.tvc") << "x";
    EXPECT_EQ(
        outcome([&] { StorageBuildPolicy::requireLocalFileURL(StorageURL::fileURL(loop.mountPoint() + "/s.tvc")); }),
        ENOTSUP);
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::requireLocalDirectoryURL(StorageURL::fileURL(loop.mountPoint())); }),
              ENOTSUP);
    // A backup target is held to the same rule as a source, and the access check afterwards shows
    // that the refusal leaves no file behind.
    EXPECT_EQ(outcome([&] {
                  StorageBuildPolicy::writeNewLocalBackup(bytes(4), StorageURL::fileURL(loop.mountPoint() + "/b.kbb"));
              }),
              ENOTSUP);
    EXPECT_EQ(access((loop.mountPoint() + "/b.kbb").c_str(), F_OK), -1);
}

TEST(WriteNewLocalBackup, WritesANewPrivateFile) {
    TemporaryFolder folder;
    // With the mask at 0 nothing is filtered from the mode, so the 0600 seen below must come from
    // the writer itself and not from the umask of whoever runs the tests.
    mode_t previous = umask(0);
    // The upper-case extension is deliberate: the writer must accept .KBB as well as .kbb.
    auto url = StorageURL::fileURL(folder.file("header.KBB"));
    EXPECT_EQ(outcome([&] { StorageBuildPolicy::writeNewLocalBackup(bytes(1), url); }), 0);
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat(folder.file("header.KBB").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 1);

    // 3 MiB with byte i set to i * 7 modulo 256, for example 3 at index 37. Comparing the vectors
    // checks length and order together, so a write that stops early or repeats a piece is noticed.
    std::vector<uint8_t> large(3 << 20);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(
        outcome([&] { StorageBuildPolicy::writeNewLocalBackup(large, StorageURL::fileURL(folder.file("l.kbb"))); }), 0);
    std::ifstream written(folder.file("l.kbb"), std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, large);
}

TEST(WriteNewLocalBackup, Refusals) {
    TemporaryFolder folder;
    std::ofstream(folder.file("existing.kbb")) << "keep";
    // The target is never created, so a writer that followed the link would bring target.kbb into
    // being; the access check below looks for exactly that.
    ASSERT_EQ(symlink(folder.file("target.kbb").c_str(), folder.file("dangling.kbb").c_str()), 0);
    ASSERT_EQ(mkdir(folder.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder.file("real").c_str(), folder.file("linkdir").c_str()), 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        StorageURL url;
        int expected;
    };
    // Expected codes separate the stages: EINVAL for the arguments, EEXIST for a name already
    // taken, even by a dangling link, and ENOTDIR or ENOENT for the folder. A file named just
    // "kbb" has no dot and therefore no extension.
    const Case cases[] = {
        {"empty bytes first", {}, *StorageURL::parse("smb://server/x.txt"), EINVAL},
        {"wrong extension", bytes(1), StorageURL::fileURL(folder.file("backup.kbb.bak")), EINVAL},
        {"no extension", bytes(1), StorageURL::fileURL(folder.file("kbb")), EINVAL},
        {"not a file URL", bytes(1), *StorageURL::parse("smb://server/share/b.kbb"), EINVAL},
        {"existing file", bytes(1), StorageURL::fileURL(folder.file("existing.kbb")), EEXIST},
        {"symbolic link", bytes(1), StorageURL::fileURL(folder.file("dangling.kbb")), EEXIST},
        {"folder through a link", bytes(1), StorageURL::fileURL(folder.file("linkdir") + "/b.kbb"), ENOTDIR},
        {"missing folder", bytes(1), StorageURL::fileURL(folder.file("none") + "/b.kbb"), ENOENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { StorageBuildPolicy::writeNewLocalBackup(c.data, c.url); }), c.expected) << c.name;
    // EEXIST alone would not show that the old file was left untouched, so its content is read
    // back.
    std::ifstream kept(folder.file("existing.kbb"));
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(access(folder.file("target.kbb").c_str(), F_OK), -1) << "the link was not followed";
    EXPECT_EQ(access((folder.file("real") + "/b.kbb").c_str(), F_OK), -1);

    // Data and target would be acceptable here, which leaves the thread rule as the reason for the
    // refusal.
    ScopedMainThread mainThread;
    EXPECT_EQ(
        outcome([&] { StorageBuildPolicy::writeNewLocalBackup(bytes(1), StorageURL::fileURL(folder.file("m.kbb"))); }),
        EDEADLK);
}

TEST(StorageURL, ParsingAndComponents) {
    // The %20 must come back as a space from path(), while the extension keeps its case and is
    // taken after the last dot, giving KBB and not b.KBB.
    auto url = StorageURL::parse("file:///tmp/with%20space/a.b.KBB");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->path(), "/tmp/with space/a.b.KBB");
    EXPECT_EQ(url->lastPathComponent(), "a.b.KBB");
    EXPECT_EQ(url->pathExtension(), "KBB");
    EXPECT_EQ(url->deletingLastPathComponent().path(), "/tmp/with space");
    // Removing the last component stops at the root: the result is "/" and not an empty path.
    EXPECT_EQ(StorageURL::fileURL("/a.kbb").deletingLastPathComponent().path(), "/");
    // A leading dot starts a hidden file's name and does not introduce an extension.
    EXPECT_EQ(StorageURL::fileURL("/dir/.kbb").pathExtension(), "");
    EXPECT_TRUE(StorageURL::parse("file://localhost/x"));
    EXPECT_FALSE(StorageURL::parse("file://otherhost/x"));
    // The escape lacks its second hex digit, so parsing fails as a whole instead of keeping the
    // text as it stands.
    EXPECT_FALSE(StorageURL::parse("file:///bad%2"));
    EXPECT_FALSE(StorageURL::parse("/plain/path"));
    auto smb = StorageURL::parse("SMB://server/share");
    ASSERT_TRUE(smb);
    EXPECT_FALSE(smb->isFileURL());
    EXPECT_EQ(smb->scheme(), "smb");
}

}  // namespace
}  // namespace tessarine
