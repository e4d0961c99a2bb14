#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/creation/hidden_filesystem_preparation_error.h"
#include "engine/creation/prepared_tvc_file_system.h"
#include "tests/engine/creation/full/creation_fixture.h"
#include "tests/engine/creation/full/prepared_formatting_fixture.h"
#include "tests/support/interface_support.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using creation_test::loopsBackedBy;
using creation_test::PreparedImage;
using creation_test::skipReasonForLoops;

int posixCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        return error.errorCode();
    }
    return 0;
}

std::string blkidType(const std::string& device) {
    std::string type;
    testing::runProgram({"blkid", "-p", "-o", "value", "-s", "TYPE", device}, &type);
    while (!type.empty() && type.back() == '\n') type.pop_back();
    return type;
}

TEST(PreparedFileSystem, FormatsAttachesReadsAndLeavesNothing) {
    if (auto reason = skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    struct Case {
        const char* personality;
        const char* type;
        uint64_t size;
    };
    // The APFS formatter makes no container under 128 MiB.
    for (const Case& c : {Case{"MS-DOS", "vfat", 64ull << 20}, Case{"ExFAT", "exfat", 64ull << 20},
                          Case{"Case-sensitive APFS", "apfs", 128ull << 20}}) {
        SCOPED_TRACE(c.personality);
        const uint64_t kPreparedSize = c.size;
        std::string root, image;
        {
            PreparedImage prepared(kPreparedSize);
            root = prepared.root();
            image = prepared.image();
            EXPECT_EQ(std::filesystem::status(root).permissions(), std::filesystem::perms::owner_all);
            ASSERT_NO_THROW(prepared->prepare(c.personality, "Tessarine"));
            ASSERT_TRUE(prepared->device());
            EXPECT_EQ(prepared->attachedDevice(), prepared->device());
            EXPECT_EQ(blkidType(*prepared->device()), c.type);
            // Read-only and no partitions scanned.
            std::string readOnly;
            testing::runProgram({"blockdev", "--getro", *prepared->device()}, &readOnly);
            EXPECT_EQ(readOnly, "1\n");

            std::vector<uint8_t> head(4096), file(4096);
            size_t got = 0;
            EXPECT_EQ(PreparedTVCFileSystem::readImage(&*prepared, 0, head.data(), head.size(), &got), 0);
            EXPECT_EQ(got, head.size());
            int raw = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(raw, 0);
            EXPECT_EQ(::pread(raw, file.data(), file.size(), 0), ssize_t(file.size()));
            ::close(raw);
            EXPECT_EQ(head, file);
            EXPECT_EQ(PreparedTVCFileSystem::readImage(&*prepared, kPreparedSize, head.data(), 0, &got), 0);
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(PreparedTVCFileSystem::readImage(&*prepared, kPreparedSize, head.data(), 1, &got), EIO);
            EXPECT_EQ(PreparedTVCFileSystem::readImage(&*prepared, kPreparedSize + 1, head.data(), 0, &got), EIO);
            EXPECT_EQ(PreparedTVCFileSystem::readImage(nullptr, 0, head.data(), 1, &got), EINVAL);
            EXPECT_EQ(PreparedTVCFileSystem::verifyImage(&*prepared), 0);
            {
                testing::ScopedMainThread mainThread;
                EXPECT_EQ(PreparedTVCFileSystem::readImage(&*prepared, 0, head.data(), 1, &got), EDEADLK);
                EXPECT_EQ(PreparedTVCFileSystem::verifyImage(&*prepared), EDEADLK);
            }
            EXPECT_NO_THROW(prepared->detach());
            EXPECT_FALSE(prepared->device());
        }
        EXPECT_FALSE(std::filesystem::exists(root));
        EXPECT_TRUE(loopsBackedBy(image).empty());
    }
}

TEST(PreparedFileSystem, VerifyAnswersStaleOnceTheDescriptorNamesAnotherDevice) {
    if (auto reason = skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    PreparedImage prepared(8ull << 20);
    ASSERT_NO_THROW(prepared->prepare("ExFAT", "Tessarine"));
    int other = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup3(other, prepared->fd(), O_CLOEXEC), prepared->fd());
    ::close(other);
    EXPECT_EQ(PreparedTVCFileSystem::verifyImage(&*prepared), ESTALE);
}

TEST(PreparedFileSystem, AnImageAttachedTwiceIsAnInputOutputError) {
    if (auto reason = skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    std::string image;
    {
        PreparedImage prepared(8ull << 20);
        image = prepared.image();
        ASSERT_NO_THROW(prepared->prepare("ExFAT", "Tessarine"));
        ASSERT_EQ(testing::runProgram({"losetup", "-r", "-f", image}), 0);
        EXPECT_EQ(posixCodeOf([&] { prepared->attachedDevice(); }), EIO);
        EXPECT_EQ(posixCodeOf([&] { prepared->detach(); }), EIO);
    }
    EXPECT_TRUE(loopsBackedBy(image).empty());
}

TEST(PreparedFileSystem, HfsPlusHasNoFormatterHere) {
    for (const char* personality : {"HFS+", "Journaled HFS+", "Case-sensitive HFS+", "Case-sensitive Journaled HFS+"}) {
        std::string root;
        {
            PreparedImage prepared(16ull << 20);
            root = prepared.root();
            try {
                prepared->prepare(personality, "Tessarine");
                ADD_FAILURE() << personality << " was prepared";
            } catch (const HiddenFilesystemPreparationError& error) {
                EXPECT_EQ(error.detail,
                          std::string(personality) + ": no formatter for this file system on this system\n" + root);
                EXPECT_EQ(error.description().rfind("The selected file system could not be prepared.\n", 0), 0u);
            }
            EXPECT_FALSE(prepared->attachedDevice());
            EXPECT_NO_THROW(prepared->detach());
        }
        EXPECT_FALSE(std::filesystem::exists(root));
    }
}

// Debian has no HFS+ formatter: the volume headers are written by hand.
TEST(PreparedFileSystem, HfsPlusSignaturesNameTheirVariant) {
    if (auto reason = skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    struct Case {
        const char* signature;
        bool journaled;
        std::vector<std::pair<const char*, bool>> personalities;
    };
    const Case cases[] = {
        {"H+", true, {{"Journaled HFS+", true}, {"HFS+", false}, {"Case-sensitive Journaled HFS+", false}}},
        {"HX", false, {{"Case-sensitive HFS+", true}, {"Case-sensitive Journaled HFS+", false}, {"HFS+", false}}},
    };
    for (const Case& c : cases) {
        PreparedImage prepared(4ull << 20);
        int fd = ::open(prepared.image().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
        uint8_t header[8] = {uint8_t(c.signature[0]), uint8_t(c.signature[1]), 0, 4, 0, 0, 0, 0};
        if (c.journaled) header[6] = 0x20;
        ASSERT_EQ(::pwrite(fd, header, sizeof header, 1024), ssize_t(sizeof header));
        ::close(fd);
        ASSERT_NO_THROW(prepared->attach());
        for (const auto& [personality, holds] : c.personalities) {
            const std::string name = personality;
            EXPECT_EQ(posixCodeOf([&] { prepared->verifyAttached(name); }), holds ? 0 : EIO)
                << c.signature << " " << name;
        }
    }
}

TEST(PreparedFileSystem, AFailedToolReportsEveryEarlierToolsErrorsAndTheWorkspace) {
    PreparedImage prepared(1 << 20);
    EXPECT_EQ(prepared->runTool("/bin/sh", {"-c", "echo out; echo first >&2"}), "out");
    try {
        prepared->runTool("/bin/sh", {"-c", "echo second >&2; exit 1"});
        ADD_FAILURE() << "the failing tool passed";
    } catch (const HiddenFilesystemPreparationError& error) {
        EXPECT_EQ(error.detail, "first\nsecond\n\n" + prepared.root());
    }
    // A tool ended by a signal fails as well.
    EXPECT_THROW(prepared->runTool("/bin/sh", {"-c", "kill -TERM $$"}), HiddenFilesystemPreparationError);
    EXPECT_THROW(prepared->runTool("/nonexistent/tool", {}), PlatformError);
}

TEST(PreparedFileSystem, AnImageMountedBehindItsBackFailsAndIsStillUndone) {
    auto reason = creation_test::ImageMount::skipReason(creation_test::ImageMount::Kind::exfatFuse);
    if (reason.empty()) reason = skipReasonForLoops();
    if (!reason.empty()) GTEST_SKIP() << reason;
    testing::TemporaryFolder folder;
    std::string image;
    {
        PreparedImage prepared(8ull << 20);
        image = prepared.image();
        ASSERT_NO_THROW(prepared->format("ExFAT", "Tessarine"));
        ASSERT_NO_THROW(prepared->attach());
        ASSERT_EQ(testing::runProgram({"mount.exfat-fuse", "-o", "ro", *prepared->device(), folder.path()}), 0);
        EXPECT_EQ(posixCodeOf([&] { prepared->verifyAttached("ExFAT"); }), EIO);
        EXPECT_NO_THROW(prepared->detach());
        EXPECT_FALSE(std::filesystem::exists(prepared.root()));
    }
    EXPECT_TRUE(loopsBackedBy(image).empty());
    umount2(folder.path().c_str(), MNT_DETACH);
}

TEST(PreparedFileSystem, SizeOrSignatureMismatchIsAnInputOutputError) {
    if (auto reason = skipReasonForLoops(); !reason.empty()) GTEST_SKIP() << reason;
    PreparedImage prepared(8ull << 20);
    ASSERT_NO_THROW(prepared->format("ExFAT", "Tessarine"));
    ASSERT_NO_THROW(prepared->attach());
    // The image holds exFAT, not FAT.
    EXPECT_EQ(posixCodeOf([&] { prepared->verifyAttached("MS-DOS"); }), EIO);
}

TEST(PreparedFileSystem, DetachWithoutAnAttachedImageOnlyRemovesTheWorkspace) {
    PreparedImage prepared(1 << 20);
    EXPECT_FALSE(prepared->attachedDevice());
    EXPECT_NO_THROW(prepared->detach());
    EXPECT_FALSE(std::filesystem::exists(prepared.root()));
    testing::ScopedMainThread mainThread;
    EXPECT_EQ(posixCodeOf([] { PreparedTVCFileSystem::makeWorkspace(1 << 20); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine
