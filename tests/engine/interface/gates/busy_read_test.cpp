/*
 * Reads the busy mark of a fixture container through tvm_tvc_busy_read and checks the returned
 * text, the status and the refusals. The function reports through two channels: the result tells
 * whether the call worked, and the status tells whether a mark was found, positive for a mark and
 * 0 for none. Tests prefill the outputs with junk, so a value that was merely left alone is not
 * mistaken for an answer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/interface/c/tvm_tvc.h"
#include "tests/engine/interface/support/container_fixture.h"
#include "tests/support/interface_support.h"

namespace {

using interface_test::Descriptor;
using interface_test::FixtureContainer;
using tessarine::testing::ScopedMainThread;

constexpr TVMTVCResult kOk{0, 0};

TEST(BusyRead, AMarkReadsBackAsText) {
    FixtureContainer container("pw", false, false);
    container.mark("M:otherhost");
    Descriptor fd(container.path());
    char buffer[512];
    // Filled with x so that the check of the final byte means something: it can be zero only if
    // the call wrote that far, well past the short text.
    std::memset(buffer, 'x', sizeof buffer);
    int32_t status = 0;
    EXPECT_EQ(tvm_tvc_busy_read(fd.get(), buffer, sizeof buffer, &status), kOk);
    EXPECT_GT(status, 0);
    EXPECT_STREQ(buffer, "M:otherhost");
    EXPECT_EQ(buffer[sizeof buffer - 1], 0);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the file position stays where it was";
}

TEST(BusyRead, NoMarkIsZeroAndEmptyText) {
    FixtureContainer container("pw", false, false);
    Descriptor fd(container.path());
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    int32_t status = 99;
    EXPECT_EQ(tvm_tvc_busy_read(fd.get(), buffer, sizeof buffer, &status), kOk);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(buffer[sizeof buffer - 1], 0);
}

TEST(BusyRead, ABufferTooSmallIsRefusedBeforeTheEngine) {
    FixtureContainer container("pw", false, false);
    Descriptor fd(container.path());
    char buffer[512] = {};
    int32_t status = 99;
    // One byte has no room for text besides the terminator. On this refusal the status turns from
    // 99 into INT32_MIN, so a caller cannot read a failed call as "no mark".
    EXPECT_EQ(tvm_tvc_busy_read(fd.get(), buffer, 1, &status), (TVMTVCResult{1, EINVAL}));
    EXPECT_EQ(status, INT32_MIN);
    status = 99;
    EXPECT_EQ(tvm_tvc_busy_read(fd.get(), nullptr, sizeof buffer, &status), (TVMTVCResult{1, EINVAL}));
    EXPECT_EQ(status, INT32_MIN);
    EXPECT_EQ(tvm_tvc_busy_read(fd.get(), buffer, sizeof buffer, nullptr), (TVMTVCResult{1, EINVAL}));
}

TEST(BusyRead, ProbeRefusalsAreReturned) {
    FixtureContainer container("pw", false, false);
    container.mark("M:otherhost");
    char buffer[512] = {};
    int32_t status = 99;
    // Write access alone is enough for a refusal, although the call itself only reads.
    Descriptor readWrite(container.path(), O_RDWR);
    EXPECT_EQ(tvm_tvc_busy_read(readWrite.get(), buffer, sizeof buffer, &status), (TVMTVCResult{1, EROFS}));
    EXPECT_EQ(status, INT32_MIN);

    Descriptor readOnly(container.path());
    // Declared after the descriptor and active until the test ends, so the same kind of descriptor
    // that works elsewhere now gives EDEADLK.
    ScopedMainThread mainThread;
    status = 99;
    EXPECT_EQ(tvm_tvc_busy_read(readOnly.get(), buffer, sizeof buffer, &status), (TVMTVCResult{1, EDEADLK}));
    EXPECT_EQ(status, INT32_MIN);
    EXPECT_STREQ(buffer, "") << "nothing was read";
}

}  // namespace
