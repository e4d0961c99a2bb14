#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/disks/host_unmount.h"
#include "platform/files/unique_fd.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

// A tmpfs on a fresh folder, detached whatever the test left.
class ScratchTmpfs {
public:
    ScratchTmpfs() { mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=1m") == 0; }
    ~ScratchTmpfs() { ::umount2(folder_.path().c_str(), MNT_DETACH); }
    ScratchTmpfs(const ScratchTmpfs&) = delete;
    ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return folder_.path(); }

private:
    testing::TemporaryFolder folder_;
    bool mounted_ = false;
};

TEST(HostUnmount, UnmountsAsRootAndReportsTheKernelsRefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    const struct {
        bool busy;  // a file inside is open
        bool lazy;
        std::optional<int> error;  // umount2's refusal
    } rows[] = {
        {false, false, std::nullopt},
        {true, false, EBUSY},
        {true, true, std::nullopt},  // a lazy detach takes a busy mount down
    };
    for (const auto& row : rows) {
        ScratchTmpfs scratch;
        ASSERT_TRUE(scratch.mounted());
        UniqueFd inside;
        if (row.busy) inside.reset(::open((scratch.path() + "/open").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        HostUnmountOptions options;
        options.fuse = false;
        options.lazy = row.lazy;
        const std::optional<HostUnmountFailure> failure = unmountAndWaitForHost(scratch.path(), options);
        if (!row.error) {
            EXPECT_FALSE(failure) << row.busy << row.lazy;
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, HostUnmountFailure::Step::unmount);
        EXPECT_EQ(failure->error, *row.error);
    }
    testing::TemporaryFolder plain;
    const std::optional<HostUnmountFailure> notMounted = unmountAndWaitForHost(plain.path(), {});
    ASSERT_TRUE(notMounted);
    EXPECT_EQ(notMounted->error, EINVAL);
}

}  // namespace
}  // namespace tessarine
