/*
 * Checks what tvm_tvc_file_write_readiness answers for NTFS and FAT volumes inside a container. An
 * external tool makes the volume image, the journal tests then rewrite its restart pages, and
 * ImageStorage copies the image into a container and opens that to get a handle. Where the tool is
 * not available the test is skipped.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/container/api/storage_api.h"
#include "engine/interface/c/tvm_tvc.h"
#include "ntfs_journal_image.h"
#include "platform/log/unified_log.h"
#include "tests/support/interface_support.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/unified_log_capture.h"

namespace {

using journal_test::JournalState;
using tessarine::testing::PlaintextContainer;
using tessarine::testing::ScopedMainThread;
using tessarine::testing::TemporaryFolder;

constexpr const char* kPassword = "journal";

// A container whose volume is the given image file, opened as a storage.
class ImageStorage {
public:
    ImageStorage(const TemporaryFolder& folder, const std::string& image) {
        const int imageFd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        container_ = std::make_unique<PlaintextContainer>(
            folder.file("volume.tvc"), 5 * 1024 * 1024, kPassword, [&](uint64_t sector, uint8_t* plain, uint64_t n) {
                // The image can be shorter than the volume, and pread returns fewer bytes or 0
                // past its end. Clearing the buffer first makes those sectors read as zeros.
                std::memset(plain, 0, n * 512);
                ASSERT_GE(pread(imageFd, plain, n * 512, off_t(sector * 512)), 0);
            });
        ::close(imageFd);
        fd_ = ::open(container_->path().c_str(), O_RDONLY | O_CLOEXEC);
        handle = storage_apple_open(fd_, kPassword, 1, nullptr);
    }
    ~ImageStorage() {
        // The handle was opened on fd_, so it is closed while that descriptor is still open. The
        // container file goes last, when the members are destroyed.
        if (handle >= 0) storage_apple_close(handle);
        ::close(fd_);
    }
    int32_t handle = -1;

private:
    std::unique_ptr<PlaintextContainer> container_;
    int fd_ = -1;
};

struct ReadinessCase {
    JournalState state;
    TVMTVCResult result;
    const char* reason;
};

class WriteReadiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(WriteReadiness, FollowsTheJournalRestartPages) {
    TemporaryFolder folder;
    const std::string image = folder.file("ntfs.img");
    if (!journal_test::makeNtfsImage(image, 4)) GTEST_SKIP() << "mkntfs is not available";
    ASSERT_TRUE(journal_test::writeRestartPages(image, GetParam().state));
    ImageStorage storage(folder, image);
    ASSERT_GE(storage.handle, 0);
    // Makes sure the volume was recognised first; otherwise a not_established answer could come
    // from an unreadable image and still pass.
    ASSERT_EQ(storage_apple_getFileSystemType(storage.handle), 1);
    // Starts after the storage is open, so lines logged during opening are not searched.
    tessarine::UnifiedLogCapture capture;
    EXPECT_EQ(tvm_tvc_file_write_readiness(storage.handle), GetParam().result);
    bool logged = false;
    // Other lines may share this category, so one match is enough.
    for (const auto& line : capture.messages("tvc-open"))
        logged |=
            line.find(std::string("stage=ntfs_rw_readiness reason_code=") + std::to_string(GetParam().result.code) +
                      " reason=" + GetParam().reason) != std::string::npos;
    EXPECT_TRUE(logged);
}

// The second number tells the two refusals apart, 1 for a dirty journal and 2 for a clean one. If
// one page is dirty or the pages are damaged, no verdict is given and the result is {0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Journals, WriteReadiness,
    ::testing::Values(ReadinessCase{JournalState::dirty, {6, 1}, "ntfs_unfinished_windows_journal_v2"},
                      ReadinessCase{JournalState::clean, {6, 2}, "ntfs_journal_v2_refused_by_legacy_sdk"},
                      ReadinessCase{JournalState::oneDirty, {0, 0}, "not_established"},
                      ReadinessCase{JournalState::damaged, {0, 0}, "not_established"}));

TEST(WriteReadinessOf, AFatStorageIsNotEstablished) {
    TemporaryFolder folder;
    const std::string image = folder.file("fat.img");
    const std::string command = "mkfs.fat -C '" + image + "' 4096 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "mkfs.fat is not available";
    ImageStorage storage(folder, image);
    ASSERT_GE(storage.handle, 0);
    // The outer parentheses keep the macro from splitting the braced value at its comma.
    EXPECT_EQ(tvm_tvc_file_write_readiness(storage.handle), (TVMTVCResult{0, 0}));
    EXPECT_EQ(tvm_tvc_file_write_readiness(-1), (TVMTVCResult{1, EBADF}));
    // Declared last so that the calls above run off the main thread. The handle that just gave {0,
    // 0} now gives EDEADLK, because the check refuses to run there.
    ScopedMainThread mainThread;
    EXPECT_EQ(tvm_tvc_file_write_readiness(storage.handle), (TVMTVCResult{1, EDEADLK}));
}

}  // namespace
