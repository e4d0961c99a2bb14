/*
 * Checks writing, reading back and clearing the busy mark of a container through the C interface.
 * Each test makes its own fixture container and opens descriptors on it, writes through the write
 * helper and reads the mark back with markOf. Results are compared as pairs: {0, 0} for success
 * and 1 with an errno value for the refusals, while a file that is no container gives {2, -1}.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/interface_support.h"

namespace {

using interface_test::Descriptor;
using interface_test::FixtureContainer;
using tessarine::testing::ScopedMainThread;

// The buffer starts zeroed and is converted to a string up to its first zero byte, so a cleared
// mark comes back as an empty string.
std::string markOf(const std::string& path) {
    Descriptor fd(path);
    char buffer[512] = {};
    int32_t status = 0;
    EXPECT_EQ(tvm_tvc_busy_read(fd.get(), buffer, sizeof buffer, &status), (TVMTVCResult{0, 0}));
    return buffer;
}

// The terminating zero is counted in the length, so "M:Mine" is sent as 7 bytes. An empty mark is
// sent with length 0, which is the request to clear.
TVMTVCResult write(int fd, const std::string& mark, int32_t* status) {
    return tvm_tvc_busy_write(fd, reinterpret_cast<const uint8_t*>(mark.c_str()), mark.empty() ? 0 : mark.size() + 1,
                              status, nullptr);
}

// The full edition writes the mark into the container and clears it; the
// header stays whole, so the password still opens it.
TEST(BusyWrite, TheMarkIsWrittenReadBackAndCleared) {
    FixtureContainer container("pw", false, true);
    {
        Descriptor fd(container.path(), O_RDWR);
        int32_t status = 0;
        EXPECT_EQ(write(fd.get(), "M:Mine", &status), (TVMTVCResult{0, 0}));
        EXPECT_EQ(status, 12);  // six UTF-16 units
    }
    EXPECT_EQ(markOf(container.path()), "M:Mine");
    {
        // The container is opened with its password while the mark is still set, which shows that
        // the mark did not damage the header.
        Descriptor fd(container.path());
        int32_t handle = -1;
        const uint8_t pw[] = {'p', 'w'};
        EXPECT_EQ(tvm_tvc_file_open_key_files(fd.get(), 1, pw, sizeof pw, nullptr, 0, nullptr, &handle),
                  (TVMTVCResult{0, 0}));
        ASSERT_GE(handle, 0);
        EXPECT_EQ(storage_apple_close(handle), 0);
    }
    Descriptor fd(container.path(), O_RDWR);
    // The odd starting value proves that the call itself stored the 0 checked below.
    int32_t status = -7;
    EXPECT_EQ(write(fd.get(), "", &status), (TVMTVCResult{0, 0}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(markOf(container.path()), "");
}

TEST(BusyWrite, RefusesWhatItMustNotWrite) {
    FixtureContainer container("pw", false, false);
    Descriptor readOnly(container.path());
    Descriptor readWrite(container.path(), O_RDWR);
    int32_t status = 0;
    EXPECT_EQ(write(readOnly.get(), "M:Mine", &status), (TVMTVCResult{1, EBADF}));
    EXPECT_EQ(status, INT32_MIN);
    // The last byte is not zero, so the text has no terminator within its length.
    const uint8_t unterminated[] = {'M', ':', 'x'};
    EXPECT_EQ(tvm_tvc_busy_write(readWrite.get(), unterminated, sizeof unterminated, &status, nullptr),
              (TVMTVCResult{1, EINVAL}));
    // This one does end in zero, but another zero in the middle would cut the text short.
    const uint8_t inner[] = {'M', 0, 'x', 0};
    EXPECT_EQ(tvm_tvc_busy_write(readWrite.get(), inner, sizeof inner, &status, nullptr), (TVMTVCResult{1, EINVAL}));
    // Null bytes with length 0 would be a valid clear request, so the missing status pointer is
    // what gets refused here.
    EXPECT_EQ(tvm_tvc_busy_write(readWrite.get(), nullptr, 0, nullptr, nullptr), (TVMTVCResult{1, EINVAL}));
    {
        // While this object lives the current thread counts as the main one, where the call
        // answers EDEADLK. The descriptor and mark are the valid ones.
        ScopedMainThread mainThread;
        EXPECT_EQ(write(readWrite.get(), "M:Mine", &status), (TVMTVCResult{1, EDEADLK}));
    }
    // None of the refused calls above left a mark behind.
    EXPECT_EQ(markOf(container.path()), "");

    // A file that is no container is left as it was.
    const std::string other = interface_test::temporaryPath("tessarine-not-a-container");
    const std::vector<uint8_t> bytes(4096, 0x5A);
    interface_test::writeFile(other, bytes);
    {
        Descriptor fd(other, O_RDWR);
        EXPECT_EQ(write(fd.get(), "M:Mine", &status), (TVMTVCResult{2, -1}));
        EXPECT_EQ(status, -1);
    }
    // The bytes are read through a fresh descriptor and compared in full, so a partial write would
    // show as well.
    std::vector<uint8_t> after(bytes.size());
    {
        Descriptor fd(other);
        EXPECT_EQ(pread(fd.get(), after.data(), after.size(), 0), ssize_t(after.size()));
    }
    EXPECT_EQ(after, bytes);
    unlink(other.c_str());
}

}  // namespace
