#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files/private_directory.h"

namespace tessarine {
namespace {

class PrivateRuntimeDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessarine-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp_ = pattern;
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        if (saved) saved_ = saved;
        hadSaved_ = saved != nullptr;
        setenv("XDG_RUNTIME_DIR", temp_.c_str(), 1);
    }
    void TearDown() override {
        if (hadSaved_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(temp_, ignored);
    }
    std::string temp_;
    std::string saved_;
    bool hadSaved_ = false;
};

TEST_F(PrivateRuntimeDirectoryTest, CreatesAPrivateDirectoryOnce) {
    EXPECT_EQ(runtimeDirectoryPath(), temp_ + "/tessarine");
    int fd = -1;
    EXPECT_EQ(openRuntimeDirectory(false, fd), ENOENT);
    ASSERT_EQ(openRuntimeDirectory(true, fd), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    close(fd);
    ASSERT_EQ(openRuntimeDirectory(false, fd), 0);
    close(fd);
}

TEST_F(PrivateRuntimeDirectoryTest, RefusesDirectoriesThatAreNotPrivate) {
    int fd = -1;
    ASSERT_EQ(mkdir((temp_ + "/tessarine").c_str(), 0700), 0);
    ASSERT_EQ(chmod((temp_ + "/tessarine").c_str(), 0701), 0);
    EXPECT_EQ(openRuntimeDirectory(true, fd), EPERM);
    ASSERT_EQ(rmdir((temp_ + "/tessarine").c_str()), 0);
    ASSERT_EQ(mkdir((temp_ + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink((temp_ + "/real").c_str(), (temp_ + "/tessarine").c_str()), 0);
    EXPECT_EQ(openRuntimeDirectory(true, fd), EPERM);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(openPrivateDirectoryPath(temp_ + "/real/../real", temp_.size(), true, fd), EINVAL);
}

}  // namespace
}  // namespace tessarine
