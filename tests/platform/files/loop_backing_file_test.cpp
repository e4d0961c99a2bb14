#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/loop_devices.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

TEST(LoopBackingFile, ReadsTheKernelsTextWithoutItsLineBreak) {
    testing::TemporaryFolder sysBlock;
    ASSERT_FALSE(sysBlock.path().empty());
    const struct {
        const char* device;
        std::string shown;  // what the attribute holds
        std::string read;
    } rows[] = {
        {"loop0", "/images/a.tvc\n", "/images/a.tvc"},
        {"loop1", "/images/gone.tvc (deleted)\n", "/images/gone.tvc (deleted)"},
        // The kernel writes a line break inside a name as it is: the whole name, not its first line.
        {"loop2", "/images/two\nlines.tvc\n", "/images/two\nlines.tvc"},
        {"loop3", "", ""},
    };
    for (const auto& row : rows) {
        const std::string folder = sysBlock.file(std::string(row.device) + "/loop");
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/backing_file") << row.shown;
        EXPECT_EQ(loopBackingFile(row.device, sysBlock.path()), row.read) << row.device;
    }
    std::filesystem::create_directories(sysBlock.file("loop4"));
    errno = 0;
    EXPECT_FALSE(loopBackingFile("loop4", sysBlock.path())) << "no file attached";
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tessarine
