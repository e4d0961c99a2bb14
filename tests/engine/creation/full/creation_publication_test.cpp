/*
 * Exercises StorageCreationFile in memory-backed folders, using replaced type names to choose the
 * FAT, SMB or exFAT rules without such a volume. A staged file lives as data.partial inside a
 * hidden staging folder beside the destination. Tests write through its descriptor, call publish
 * to give it the final name, and call discard to clear the staging folder. Most tests then compare
 * the complete list of names in the folder, which reveals both leftovers and lost files. Errors
 * are reduced to numbers by thrownErrorCode so they can be compared directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/creation/storage_creation_file.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/session/storage_creation_control.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/support/scoped_file_system_type_name.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

using creation_test::contentsOf;
using creation_test::namesIn;
using creation_test::RecordingOwnership;
using creation_test::ShmFolder;
using testing::thrownErrorCode;

// Overload for the exception pointer that discard returns, beside the imported one that takes a
// callable. Null gives 0, a PlatformError gives its code, and other exceptions give -1.
int thrownErrorCode(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e.errorCode();
    } catch (...) {
        return -1;
    }
}

// Captures the name by value, because the returned function is used after this parameter is gone.
// Returning 0 reports a successful lookup.
ScopedFileSystemTypeName::Source typeNamed(std::string name) {
    return [name](int, std::string& out) {
        out = name;
        return 0;
    };
}

// Writes at offset 0 without moving the file position. Seed 3 gives 3, 10, 17 and so on, modulo
// 256. A failed assertion here ends only this helper, and the calling test goes on.
void writeBytes(int fd, size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(seed + i * 7);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
}

TEST(StorageCreationFile, RefusedPathsStageNothing) {
    ShmFolder folder;
    // The explicit length 4 keeps the zero byte inside the last path. Without it the string would
    // end at "/a", which is an acceptable name.
    const std::string paths[] = {"", folder.path() + "/.", folder.path() + "/..",
                                 folder.path() + std::string("/a\0b", 4)};
    for (const std::string& path : paths)
        EXPECT_EQ(thrownErrorCode([&] { StorageCreationFile(path, false, nullptr, std::nullopt, 0); }), EINVAL) << path;
    EXPECT_EQ(
        thrownErrorCode([&] { StorageCreationFile(folder.file("missing/new"), false, nullptr, std::nullopt, 0); }),
        ENOENT);
    // An existing destination is refused on construction, before any data could be written.
    creation_test::writeWhole(folder.file("taken"), {1, 2, 3});
    EXPECT_EQ(thrownErrorCode([&] { StorageCreationFile(folder.file("taken"), false, nullptr, std::nullopt, 0); }),
              EEXIST);
    // A zeroed identity in the fourth argument is refused with EIO, whereas std::nullopt is
    // accepted in the other tests.
    FileIdentity other{};
    EXPECT_EQ(thrownErrorCode([&] { StorageCreationFile(folder.file("new"), false, nullptr, other, 0); }), EIO);
    // Each refused constructor must have cleaned up after itself, since there is no object left to
    // discard.
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"taken"}));
}

TEST(StorageCreationFile, PublishesByExclusiveRenameAndLeavesNoStaging) {
    ShmFolder folder;
    // The trailing slash is dropped: "new.tvc/" becomes the destination "new.tvc".
    StorageCreationFile staging(folder.file("new.tvc/"), false, nullptr, std::nullopt, 0);
    EXPECT_EQ(staging.destination(), "new.tvc");
    EXPECT_EQ(staging.stagingName().rfind(".tessarine-create-", 0), 0u);
    // The staging name is a folder, and the data file inside it is the one that gets renamed.
    EXPECT_EQ(namesIn(folder.file(staging.stagingName())), (std::set<std::string>{"data.partial"}));
    writeBytes(staging.descriptor(), 5000, 3);
    StorageCreationControl control([](double) {});
    staging.publish(&control);
    EXPECT_TRUE(staging.published());
    control.cancel();  // ignored once publication started
    EXPECT_FALSE(control.isCancelled());
    // A second publish must throw, yet the discard that follows still succeeds and the published
    // file stays.
    EXPECT_THROW(staging.publish(&control), std::exception);  // the name is no longer staged
    EXPECT_EQ(thrownErrorCode(staging.discard()), 0);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"new.tvc"}));
    EXPECT_EQ(contentsOf(folder.file("new.tvc")).size(), 5000u);
}

// Covers the exclusive rename and the SMB checked rename, which must both refuse with EEXIST and
// leave the other file's bytes as they were.
TEST(StorageCreationFile, ForeignFileAtTheDestinationIsNeverReplaced) {
    for (bool smb : {false, true}) {
        ShmFolder folder;
        // Optional, so that the replaced type name exists only in the SMB pass but still lasts
        // until the end of that pass.
        std::optional<ScopedFileSystemTypeName> type;
        if (smb) type.emplace(typeNamed("smbfs"));
        // SMB is allowed in both passes, so the type name alone decides which rename is used.
        StorageCreationFile staging(folder.file("new.tva"), true, nullptr, std::nullopt, 0);
        EXPECT_EQ(staging.usesSMBCheckedRename(), smb);
        writeBytes(staging.descriptor(), 100, 9);
        const std::vector<uint8_t> foreign = {'m', 'i', 'n', 'e'};
        // Written after construction on purpose, because the constructor would already refuse an
        // existing name. This plays the part of a file that appears while the storage is being
        // built.
        creation_test::writeWhole(folder.file("new.tva"), foreign);
        EXPECT_EQ(thrownErrorCode([&] { staging.publish(nullptr); }), EEXIST) << smb;
        EXPECT_FALSE(staging.published());
        EXPECT_EQ(thrownErrorCode(staging.discard()), 0);
        EXPECT_EQ(contentsOf(folder.file("new.tva")), foreign);
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"new.tva"}));
    }
}

TEST(StorageCreationFile, ReplacedStagingFileFailsAndIsLeftAlone) {
    ShmFolder folder;
    StorageCreationFile staging(folder.file("new.tvc"), false, nullptr, std::nullopt, 0);
    const std::string staged = folder.file(staging.stagingName() + "/data.partial");
    // Another process puts its own file in place of data.partial.
    const std::string aside = folder.file("aside");
    creation_test::writeWhole(aside, {7, 7, 7});
    // The rename puts another file under the staged name, while the staging descriptor still
    // refers to the first one.
    ASSERT_EQ(rename(aside.c_str(), staged.c_str()), 0);
    EXPECT_EQ(thrownErrorCode([&] { staging.publish(nullptr); }), EIO);
    // Discard fails too, because deleting by name would remove a file that the staging object did
    // not create.
    EXPECT_EQ(thrownErrorCode(staging.discard()), EIO);
    EXPECT_EQ(contentsOf(staged), (std::vector<uint8_t>{7, 7, 7}));
    // The staging folder stays because it still holds the foreign file. ShmFolder removes both at
    // the end.
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{staging.stagingName()}));
}

TEST(StorageCreationFile, CancelledControlStopsPublicationAndSecondPublishIsCancelled) {
    ShmFolder folder;
    {
        StorageCreationFile staging(folder.file("a"), false, nullptr, std::nullopt, 0);
        StorageCreationControl control([](double) {});
        // Cancelled before publishing starts, so publish throws and the destination name is not
        // created.
        control.cancel();
        EXPECT_THROW(staging.publish(&control), CancellationError);
        EXPECT_EQ(thrownErrorCode(staging.discard()), 0);
    }
    EXPECT_TRUE(namesIn(folder.path()).empty());
    // One control serves a single publication. The first publish uses it up, and a second file
    // published with the same control gets CancellationError.
    StorageCreationControl shared([](double) {});
    StorageCreationFile first(folder.file("b"), false, nullptr, std::nullopt, 0);
    first.publish(&shared);
    StorageCreationFile second(folder.file("c"), false, nullptr, std::nullopt, 0);
    EXPECT_THROW(second.publish(&shared), CancellationError);
    EXPECT_EQ(thrownErrorCode(first.discard()), 0);
    EXPECT_EQ(thrownErrorCode(second.discard()), 0);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"b"}));
}

// Each row gives a type name, a planned size and whether SMB is allowed, with the expected
// outcome. A FAT file can hold at most 2^32 - 1 = 4,294,967,295 bytes, so that size passes and
// 4,294,967,296 is refused with EFBIG. The same size is accepted on exFAT.
TEST(StorageCreationFile, TypeNameRulesTable) {
    struct Case {
        const char* type;
        uint64_t planned;
        bool allowSMB;
        const char* expected;
    };
    const Case cases[] = {
        {"msdos", 4294967296ull, false, "posix EFBIG"},
        {"msdos", 4294967295ull, false, "ok"},
        {"msdos", 0, false, "ok"},
        {"smbfs", 0, false, "smbCreationDisabled"},
        {"smbfs", 0, true, "ok"},
        {"exfat", 4294967296ull, false, "ok"},
    };
    for (const Case& c : cases) {
        ShmFolder folder;
        ScopedFileSystemTypeName type(typeNamed(c.type));
        std::string outcome = "ok";
        try {
            // Discard is not called here. Leaving the try block destroys the object, and its
            // destructor has to clear the staging folder.
            StorageCreationFile staging(folder.file("new"), c.allowSMB, nullptr, std::nullopt, c.planned);
            struct stat status {};
            ASSERT_EQ(fstat(staging.descriptor(), &status), 0);
            // FAT and exFAT get a file that is one zero byte long.
            EXPECT_EQ(status.st_size, std::string(c.type) == "smbfs" ? 0 : 1) << c.type;
        } catch (const PlatformError& error) {
            outcome = error.errorCode() == EFBIG ? "posix EFBIG" : "posix " + std::to_string(error.errorCode());
        } catch (const StorageCreationPublicationError& error) {
            // Tells apart the two kinds this test knows, so an unexpected guard error shows up by
            // name in the failure text.
            outcome = error.kind() == StorageCreationPublicationError::Kind::smbCreationDisabled
                          ? "smbCreationDisabled"
                          : "exfatCreationRequiresGuard";
        }
        EXPECT_EQ(outcome, c.expected) << c.type << " " << c.planned;
        // Holds for refused and accepted rows alike.
        EXPECT_TRUE(namesIn(folder.path()).empty()) << c.type;
    }
}

// The copy route needs an owner, but only when publishing: construction succeeds without one,
// publish throws, and discard still cleans up so that the same name can be used again below.
TEST(StorageCreationFile, ExFATRouteCopiesUnderTheOwnerAndReleasesTwice) {
    ShmFolder folder;
    ScopedFileSystemTypeName type(typeNamed("exfat"));
    {
        StorageCreationFile staging(folder.file("new.tvc"), false, nullptr, std::nullopt, 0);
        EXPECT_TRUE(staging.usesExFATCopy());
        try {
            staging.publish(nullptr);
            FAIL() << "published without an owner";
        } catch (const StorageCreationPublicationError& error) {
            EXPECT_EQ(error.kind(), StorageCreationPublicationError::Kind::exfatCreationRequiresGuard);
        }
        EXPECT_EQ(thrownErrorCode(staging.discard()), 0);
    }
    auto owner = std::make_shared<RecordingOwnership>();
    StorageCreationFile staging(folder.file("new.tvc"), false, owner, std::nullopt, 0);
    writeBytes(staging.descriptor(), 1'048'577, 5);
    // Read by path before publishing, since the staged file is gone by the time the copy is
    // compared.
    const std::vector<uint8_t> expected = contentsOf(folder.file(staging.stagingName() + "/data.partial"));
    // Counts checkpoints. 1,048,577 bytes are one more than 1 MiB, so two are expected.
    int chunks = 0;
    staging.copyCheckpoint = [&](uint64_t, uint64_t, StorageCreationControl*) { ++chunks; };
    staging.publish(nullptr);
    EXPECT_EQ(chunks, 2);
    // This release comes from publish itself, and the second one is added by discard.
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "release"}));
    EXPECT_EQ(owner->claimedPath, folder.file("new.tvc"));
    // The descriptor now refers to the published copy.
    struct stat byDescriptor {
    }, byName{};
    ASSERT_EQ(fstat(staging.descriptor(), &byDescriptor), 0);
    ASSERT_EQ(stat(folder.file("new.tvc").c_str(), &byName), 0);
    // The copy is a new file with its own inode, so equal numbers show that the descriptor was
    // switched to it. Later writes through the descriptor therefore reach the published file.
    EXPECT_EQ(byDescriptor.st_ino, byName.st_ino);
    EXPECT_EQ(thrownErrorCode(staging.discard()), 0);
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "release", "release"}));
    EXPECT_EQ(contentsOf(folder.file("new.tvc")), expected);
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"new.tvc"}));
}

TEST(StorageCreationFile, ExFATCopyFailureRemovesTheHalfCopyThroughTheOwner) {
    ShmFolder folder;
    ScopedFileSystemTypeName type(typeNamed("exfat"));
    auto owner = std::make_shared<RecordingOwnership>();
    StorageCreationFile staging(folder.file("new.tvc"), false, owner, std::nullopt, 0);
    writeBytes(staging.descriptor(), 1'048'577, 1);
    // Fails at the first checkpoint, when the destination already exists but is incomplete.
    staging.copyCheckpoint = [](uint64_t, uint64_t, StorageCreationControl*) { throw PlatformError::posix(EIO); };
    // The error thrown by the checkpoint comes out of publish with its code unchanged.
    EXPECT_EQ(thrownErrorCode([&] { staging.publish(nullptr); }), EIO);
    EXPECT_FALSE(staging.published());
    EXPECT_EQ(thrownErrorCode(staging.discard()), 0);
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"begin", "claim", "removeCreated", "release"}));
    // The recording owner really unlinks, so an empty folder shows that it was given the right
    // directory and name.
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

}  // namespace
}  // namespace tessarine
