/*
 * Backs up a container's header through the C interface, which hands the bytes to a callback. The
 * backup helper opens the file, passes keep as the callback and closes the file again; keep stores
 * the bytes in a Received and returns the answer that the test chose. Each test gets a fresh
 * container, because some of them mark or truncate it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/container/storage/tv_container.h"
#include "engine/interface/c/tvm_tvc.h"
#include "tests/support/interface_support.h"
#include "tests/support/plaintext_container.h"

namespace {

using tessarine::testing::PlaintextContainer;
using tessarine::testing::ScopedMainThread;
using tessarine::testing::TemporaryFolder;

constexpr const char* kBackupPassword = "backup me";

struct Received {
    std::vector<uint8_t> bytes;
    int32_t answer = 0;
};

// Copies the bytes so that the test can read them after the call. The return value steers the
// outcome: 0 accepts the backup, and other values make it fail.
int32_t keep(void* context, const uint8_t* bytes, size_t length) {
    auto* received = static_cast<Received*>(context);
    received->bytes.assign(bytes, bytes + length);
    return received->answer;
}

TVMTVCResult backup(const std::string& path, const char* password, Received& received) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const TVMTVCResult result = tvm_tvc_backup_header_credentials(
        fd, reinterpret_cast<const uint8_t*>(password), strlen(password), nullptr, 0, nullptr, &received, &keep);
    ::close(fd);
    return result;
}

class HeaderBackup : public ::testing::Test {
protected:
    void SetUp() override {
        container = std::make_unique<PlaintextContainer>(folder.file("backup.tvc"), 512 * 1024, kBackupPassword,
                                                         &PlaintextContainer::pattern);
    }
    // Declared before container, so it is destroyed after it; members are destroyed in reverse
    // order.
    TemporaryFolder folder;
    std::unique_ptr<PlaintextContainer> container;
};

// Builds the value from the lowest byte up: 00 12 00 00 gives 0x1200, which is 4608. The top byte
// is widened to unsigned first, since a value of 0x80 or more shifted by 24 would not fit a signed
// int.
uint32_t littleEndian32(const uint8_t* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (uint32_t(at[3]) << 24); }

TEST_F(HeaderBackup, HandsOverTheLengthPrefixedHeaderAndItsFirstSectorAgain) {
    Received received;
    ASSERT_EQ(backup(container->path(), kBackupPassword, received), (TVMTVCResult{0, 0}));
    // The prefix takes four bytes, so they must be there before it is read.
    ASSERT_GE(received.bytes.size(), 4u);
    const uint32_t headerLength = littleEndian32(received.bytes.data());
    ASSERT_GT(headerLength, 512u);
    // Prefix, header and repeated sector: a header of 4096 bytes would give 4 + 4096 + 512 = 4612.
    ASSERT_EQ(received.bytes.size(), 4 + headerLength + 512);
    // The header image as the file holds it, then its first sector once more.
    std::vector<uint8_t> file(headerLength);
    const int fd = ::open(container->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(pread(fd, file.data(), file.size(), 0), ssize_t(file.size()));
    ::close(fd);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), received.bytes.begin() + 4));
    // The repeated sector starts right behind the header image, at 4 + headerLength.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 512, received.bytes.begin() + 4 + headerLength));
}

TEST_F(HeaderBackup, RefusedWhenAnotherComputerMarkedTheContainer) {
    {
        // The inner block ends the channel, which has the file open for writing, before the backup
        // opens the same file.
        cFileChannel channel(::open(container->path().c_str(), O_RDWR | O_CLOEXEC), false, true,
                             container->path().c_str());
        ASSERT_GE(setBusiedName(&channel, "M:elsewhere", -1), 0);
    }
    Received received;
    EXPECT_EQ(backup(container->path(), kBackupPassword, received), (TVMTVCResult{1, EBUSY}));
    // The callback got no bytes: the mark is checked before anything is handed over, even with the
    // right password.
    EXPECT_TRUE(received.bytes.empty());
}

TEST_F(HeaderBackup, CredentialsArgumentsAndTheCallbackDecide) {
    Received received;
    EXPECT_EQ(backup(container->path(), "wrong", received), (TVMTVCResult{2, 14}));
    EXPECT_EQ(backup(container->path(), "", received), (TVMTVCResult{1, EINVAL}));
    // A negative answer from the callback becomes EIO, while a positive errno such as ENOSPC is
    // passed on unchanged.
    received.answer = -1;
    EXPECT_EQ(backup(container->path(), kBackupPassword, received), (TVMTVCResult{1, EIO}));
    received.answer = ENOSPC;
    EXPECT_EQ(backup(container->path(), kBackupPassword, received), (TVMTVCResult{1, ENOSPC}));

    // The helper always passes keep, so the null callback needs a direct call; the same descriptor
    // serves the main-thread check.
    const int fd = ::open(container->path().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(tvm_tvc_backup_header_credentials(fd, reinterpret_cast<const uint8_t*>(kBackupPassword),
                                                strlen(kBackupPassword), nullptr, 0, nullptr, &received, nullptr),
              (TVMTVCResult{1, EINVAL}));
    {
        // Scoped so that the thread stops counting as the main thread before the last backup
        // below, which would otherwise get EDEADLK instead of the answer it tests.
        ScopedMainThread mainThread;
        EXPECT_EQ(tvm_tvc_backup_header_credentials(fd, reinterpret_cast<const uint8_t*>(kBackupPassword),
                                                    strlen(kBackupPassword), nullptr, 0, nullptr, &received, &keep),
                  (TVMTVCResult{1, EDEADLK}));
    }
    ::close(fd);

    const std::string small = folder.file("small");
    // Comes last because it destroys the container: 4096 bytes are too few, and the right password
    // then gives EINVAL.
    ASSERT_EQ(::truncate(container->path().c_str(), 4096), 0);
    ASSERT_EQ(std::rename(container->path().c_str(), small.c_str()), 0);
    EXPECT_EQ(backup(small, kBackupPassword, received), (TVMTVCResult{1, EINVAL}));
}

}  // namespace
