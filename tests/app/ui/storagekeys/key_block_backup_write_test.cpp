#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ui/storagekeys/key_block_backup_operations.h"
#include "base/errors/platform_error.h"
#include "tests/app/ui/storagekeys/storage_header_backup_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thrown_error_code.h"

namespace tessarine {
namespace {

std::string backupWriteFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string backupWriteMode(const std::string& path) {
    std::string mode;
    testing::runProgram({"stat", "-c", "%a", path}, &mode);
    return mode;
}

// The blocking write, off the main thread as the default hook runs it.
int writeBackupOffTheMainThread(const std::vector<uint8_t>& bytes, const std::string& path) {
    int code = 0;
    std::thread worker([&] {
        try {
            code = testing::thrownErrorCode(
                [&] { writeKeyBlockBackupBlocking(std::span<const uint8_t>(bytes), StorageURL::fileURL(path)); });
        } catch (...) {
            code = -1;
        }
    });
    worker.join();
    return code;
}

// The full edition replaces an existing backup whole, never leaving a copy
// that others may read, and leaves it as it was when the replacement fails.
TEST(KeyBlockBackupWrite, AnExistingBackupIsReplacedWholeWithMode600) {
    testing::TemporaryFolder folder;
    const std::string path = folder.path() + "/Work.kbb";
    std::ofstream(path, std::ios::binary) << std::string(4000, 'o');
    ::chmod(path.c_str(), 0644);
    const std::vector<uint8_t> bytes(1536, 0x42);
    EXPECT_EQ(writeBackupOffTheMainThread(bytes, path), 0);
    EXPECT_EQ(backupWriteFileText(path), std::string(1536, 0x42));
    EXPECT_EQ(backupWriteMode(path), "600\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(KeyBlockBackupWrite, ADestinationWithoutTheExtensionOrEmptyBytesIsInvalid) {
    testing::TemporaryFolder folder;
    const struct {
        const char* name;
        std::string file;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"a .txt destination", "x.txt", std::vector<uint8_t>(16, 1)},
        {"no extension", "x", std::vector<uint8_t>(16, 1)},
        {"empty bytes", "x.kbb", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(writeBackupOffTheMainThread(row.bytes, folder.path() + "/" + row.file), EINVAL) << row.name;
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/" + row.file)) << row.name;
    }
    EXPECT_EQ(writeBackupOffTheMainThread({1, 2, 3}, folder.path() + "/upper.KBB"), 0);
}

// Root passes every permission check, so the folder becomes read-only as a
// file system: a tmpfs of the test's own, remounted read-only once the
// temporary file is written and before it is renamed.
TEST(KeyBlockBackupWrite, AFolderMadeReadOnlyBeforeTheRenameKeepsTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "remounting a tmpfs read-only needs root";
    testing::TemporaryFolder folder;
    testing::ScopedTmpfs tmpfs(folder.path() + "/mnt", "size=1m,mode=0700");
    if (!tmpfs.mounted()) GTEST_SKIP() << "no tmpfs could be mounted";
    const std::string path = tmpfs.point() + "/Work.kbb";
    std::ofstream(path, std::ios::binary) << std::string(700, 'o');
    ::chmod(path.c_str(), 0600);
    bool paused = false;
    detail::setBackupReplacementPause(
        [&] { paused = ::mount(nullptr, tmpfs.point().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; });
    const int code = writeBackupOffTheMainThread(std::vector<uint8_t>(1536, 0x42), path);
    detail::setBackupReplacementPause({});
    ASSERT_TRUE(paused);
    EXPECT_EQ(code, EROFS);
    EXPECT_EQ(backupWriteFileText(path), std::string(700, 'o'));
    EXPECT_EQ(backupWriteMode(path), "600\n");
}

}  // namespace
}  // namespace tessarine
