/*
 * Follows real /dev/null descriptors through destruction, move, assignment, release and reset of
 * their owner, asking the kernel at each stage whether the number is still open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

// F_GETFD changes nothing and fails on a number that is not open. It knows the number, not the
// file, so ask before another open can reuse it.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesItsDescriptorExactlyOnceWhateverHappensToIt) {
    int fd = openNull();
    ASSERT_GE(fd, 0);
    {
        const UniqueFd owner(fd);
        EXPECT_EQ(owner.get(), fd);
    }
    EXPECT_FALSE(isOpen(fd)) << "closed with its owner";

    fd = openNull();
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fd);
    EXPECT_TRUE(isOpen(fd)) << "a move closes nothing";

    // Opened while fd is still open, so the two numbers differ and the checks below can tell them
    // apart.
    const int other = openNull();
    second = UniqueFd(other);
    EXPECT_FALSE(isOpen(fd)) << "assignment closes the descriptor it replaces";
    EXPECT_TRUE(isOpen(other));

    const int released = second.release();
    EXPECT_EQ(released, other);
    EXPECT_FALSE(second.valid());
    second.reset();
    EXPECT_TRUE(isOpen(released)) << "a released descriptor is the caller's";
    second.reset(released);
    second.reset();
    EXPECT_FALSE(isOpen(released));

    const UniqueFd none;
    EXPECT_EQ(none.get(), -1);
}

}  // namespace
}  // namespace tessarine
