// The disk tool's forms: list and info answer from the inventory adapter,
// everything else is a usage failure.

#include <gtest/gtest.h>

#include "platform/disks/diskutil_tool.h"

namespace tessarine {
namespace {

TEST(DiskutilTool, AnswersListAndInfoAndRefusesOtherForms) {
    const DiskToolAnswer list = runDiskutilTool({"list", "-plist"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.output.find("<key>AllDisksAndPartitions</key>"), std::string::npos);

    const DiskToolAnswer missing = runDiskutilTool({"info", "-plist", "/dev/loop99999999"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "Could not find disk: /dev/loop99999999");
    EXPECT_EQ(runDiskutilTool({"info", "-plist", "../sda"}).status, 1);

    for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
             {}, {"list"}, {"info", "/dev/loop0"}, {"eraseDisk", "-plist"}, {"list", "-plist", "extra"}}) {
        EXPECT_EQ(runDiskutilTool(form).status, 1);
    }
}

}  // namespace
}  // namespace tessarine
