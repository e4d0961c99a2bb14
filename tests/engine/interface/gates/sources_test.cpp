#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "engine/interface/sources/storage_source_access.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "engine/interface/sources/tvc_protected_file_source.h"
#include "tests/engine/interface/support/container_fixture.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using interface_test::temporaryPath;
using interface_test::writeFile;

// A scratch folder with a regular file, a folder, links to both and a FIFO.
class SourceTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = temporaryPath("tessarine-sources");
        fs::remove(root);
        fs::create_directory(root);
        file = root + "/storage.tvc";
        writeFile(file, std::vector<uint8_t>(4096, 7));
        fs::create_directory(root + "/folder");
        fs::create_symlink(file, root + "/file-link");
        fs::create_symlink(root + "/folder", root + "/folder-link");
        ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    }
    void TearDown() override {
        detail::setInspectionPause(nullptr);
        fs::remove_all(root);
    }
    StorageURL url(const std::string& name) const { return StorageURL::fileURL(root + "/" + name); }

    std::string root, file;
};

TEST_F(SourceTree, OnlyRegularFilesPassAndLinksResolve) {
    for (const char* name : {"folder", "folder-link", "fifo"}) {
        try {
            StorageSourceAccess::inspect(url(name), true);
            ADD_FAILURE() << name;
        } catch (const StorageSourceAccessError& error) {
            EXPECT_EQ(error.kind(), StorageSourceAccessError::Kind::notRegular) << name;
        }
    }
    StorageSourceAccess access = StorageSourceAccess::inspect(url("file-link"), true);
    EXPECT_EQ(access.path, fs::canonical(file).string());
    EXPECT_TRUE(access.readOnly);
    EXPECT_EQ(access.size, 4096u);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(access.identity.inode, status.st_ino);
    EXPECT_EQ(access.identity.device, status.st_dev);
    EXPECT_EQ(access.modificationSeconds, status.st_mtim.tv_sec);
    EXPECT_EQ(access, StorageSourceAccess::inspect(url("storage.tvc"), true));
}

TEST_F(SourceTree, ReplacedFileIsReportedChanged) {
    detail::setInspectionPause([this] {
        writeFile(file + ".new", std::vector<uint8_t>(4096, 8));
        fs::rename(file + ".new", file);
    });
    try {
        StorageSourceAccess::inspect(url("storage.tvc"), true);
        ADD_FAILURE() << "a replaced file passed";
    } catch (const StorageSourceAccessError& error) {
        EXPECT_EQ(error.kind(), StorageSourceAccessError::Kind::changed);
        EXPECT_EQ(error.description(), "The container changed while opening. Check access again before mounting.");
    }
}

TEST_F(SourceTree, ReadWriteIsRefusedByTheEditionAndNulByThePath) {
    EXPECT_THROW(StorageSourceAccess::inspect(url("storage.tvc"), false), StorageBuildPolicyError);
    try {
        StorageSourceAccess::inspect(StorageURL::fileURL(root + std::string("/a\0b", 4)), true);
        ADD_FAILURE();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EINVAL);
    }
}

TEST_F(SourceTree, DescriptorBackingReadsToTheEndAndRetriesNothingPastIt) {
    auto backing = FileDescriptorStreamBacking::duplicating(interface_test::Descriptor(file).get());
    std::vector<uint8_t> buffer(100, 0);
    EXPECT_EQ(backing->read(buffer.data(), 100, 4050), 46);
    EXPECT_EQ(buffer[45], 7);
    EXPECT_EQ(backing->read(buffer.data(), 100, 5000), 0);
    EXPECT_EQ(backing->read(buffer.data(), 0, 0), 0);
    EXPECT_EQ(backing->size(), 4096u);
    EXPECT_FALSE(backing->truncate(10));  // read-only descriptor
    writeFile(root + "/empty", {});
    EXPECT_EQ(FileDescriptorStreamBacking::opening(root + "/empty", false)->size(), 0u);
    EXPECT_THROW(FileDescriptorStreamBacking::opening(root + "/empty", true), StorageBuildPolicyError);

    StreamBackingBox box(backing);
    EXPECT_EQ(StreamBackingBox::readCallback(&box, buffer.data(), 10, 0), 10);
    EXPECT_EQ(StreamBackingBox::readCallback(nullptr, buffer.data(), 10, 0), 0);
    EXPECT_EQ(StreamBackingBox::readCallback(&box, nullptr, 10, 0), 0);
    EXPECT_EQ(StreamBackingBox::sizeCallback(&box), 4096u);
    EXPECT_EQ(StreamBackingBox::sizeCallback(nullptr), 0u);
    EXPECT_EQ(StreamBackingBox::truncateCallback(nullptr, 0), 1);
    StreamBackingBox::synchronizeCallback(nullptr);
}

TEST_F(SourceTree, ProtectedSourceStaysInsideAndNoticesTruncation) {
    TVCProtectedFileSource source(::open(file.c_str(), O_RDWR | O_CLOEXEC), 4096, true);
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(source.read(buffer.data(), 64, 4032), 64u);
    EXPECT_EQ(source.read(buffer.data(), 0, 4096), 0u);
    try {
        source.read(buffer.data(), 65, 4032);
        ADD_FAILURE();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), EINVAL);
    }
    EXPECT_EQ(source.write(buffer.data(), 64, 0), 64u);
    source.synchronize();
    ASSERT_EQ(truncate(file.c_str(), 2048), 0);
    try {
        source.read(buffer.data(), 1, 0);
        ADD_FAILURE();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.errorCode(), ESTALE);
    }
    TVCSectorErase(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0));
}

}  // namespace
}  // namespace tessarine
