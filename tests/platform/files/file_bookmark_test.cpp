// Bookmarks of files on the real file system: where a bookmark leads after
// the file moved, was replaced, or went.

#include "platform/files/file_bookmark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/file_handle_probe.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

struct Resolution {
    int error = 0;
    std::string path;
    bool isStale = false;
};

Resolution resolved(const std::vector<uint8_t>& bookmark) {
    Resolution answer;
    answer.error = resolveFileBookmark(bookmark, answer.path, answer.isStale);
    return answer;
}

TEST(FileBookmarkResolution, FollowsTheFileAndTellsWhenItMoved) {
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string first = folder.file("a.tvc");
    const std::string second = folder.file("b.tvc");
    std::ofstream(first) << "a";
    std::vector<uint8_t> bookmark;
    ASSERT_EQ(makeFileBookmark(first, bookmark), 0);

    Resolution answer = resolved(bookmark);
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.path, first);
    EXPECT_FALSE(answer.isStale);

    ASSERT_EQ(std::rename(first.c_str(), second.c_str()), 0);
    answer = resolved(bookmark);
    if (!testing::fileHandlesReopenIn(folder.path())) {
        EXPECT_EQ(answer.error, ENOENT);
        GTEST_SKIP() << "files cannot be reopened through their handles here (no CAP_DAC_READ_SEARCH or no handles)";
    }
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.path, second) << "found through its handle";
    EXPECT_TRUE(answer.isStale);

    // The old path now names another file: the moved one is still followed.
    std::ofstream(first) << "other";
    answer = resolved(bookmark);
    EXPECT_EQ(answer.path, second);
    EXPECT_TRUE(answer.isStale);

    // Once the bookmarked file is gone, the file at its path stands in, stale.
    ASSERT_EQ(::unlink(second.c_str()), 0);
    answer = resolved(bookmark);
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.path, first);
    EXPECT_TRUE(answer.isStale);

    ASSERT_EQ(::unlink(first.c_str()), 0);
    EXPECT_EQ(resolved(bookmark).error, ENOENT);
    EXPECT_EQ(resolved({'x', 'y'}).error, EINVAL);
}

// While set, /proc/self/fd links read as the kernel gives them for a file
// opened through a handle after its name was evicted from the cache ("/"),
// as memory pressure or a cache drop elsewhere on the machine can make it.
bool forgottenNames = false;

// The file renamed in its folder is still found, by its name there.
TEST(FileBookmarkResolution, FindsARenamedFileWhoseNameTheKernelForgot) {
    testing::TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    if (!testing::fileHandlesReopenIn(folder.path()))
        GTEST_SKIP() << "files cannot be reopened through their handles here (no CAP_DAC_READ_SEARCH or no handles)";
    const std::string first = folder.file("a.tvc");
    const std::string second = folder.file("b.tvc");
    std::ofstream(first) << "a";
    std::ofstream(folder.file("other.tvc")) << "other";
    std::vector<uint8_t> bookmark;
    ASSERT_EQ(makeFileBookmark(first, bookmark), 0);
    ASSERT_EQ(std::rename(first.c_str(), second.c_str()), 0);

    forgottenNames = true;
    const Resolution answer = resolved(bookmark);
    forgottenNames = false;
    EXPECT_EQ(answer.error, 0);
    EXPECT_EQ(answer.path, second);
    EXPECT_TRUE(answer.isStale);
}

}  // namespace
}  // namespace tessarine

extern "C" ssize_t __real_readlink(const char* path, char* buffer, size_t size);
extern "C" ssize_t __wrap_readlink(const char* path, char* buffer, size_t size) {
    if (tessarine::forgottenNames && std::string_view(path).starts_with("/proc/self/fd/") && size > 0) {
        buffer[0] = '/';
        return 1;
    }
    return __real_readlink(path, buffer, size);
}
