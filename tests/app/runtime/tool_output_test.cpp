/*
 * Checks two readers of system output: one picks the legacy cloud volumes out of a table of
 * mounts, the other picks the telling failure lines out of an extension's log. The log rules are
 * tried on plain strings first, and then the file reader is given a missing, an undecodable and a
 * good file.
 */
#include "app/runtime/tool_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tessarine {
namespace {

TEST(MountTable, LegacyCloudMounts) {
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // A source counts when it starts with the requested scheme and a UUID follows. That leaves out
    // "not-a-uuid" and the path with "/srv/" in front, while the object scheme's entry is found
    // only by the second call.
    const std::vector<ExistingFSKitMount> table = {
        {std::string(kLegacyCloudNamespaceScheme) + id, "/Volumes/Cloud on x", false},
        {std::string(kLegacyCloudNamespaceScheme) + "not-a-uuid", "/Volumes/Y", false},
        {std::string(kLegacyCloudObjectScheme) + id, "/Volumes/Z", false},
        {"/srv/" + std::string(kLegacyCloudNamespaceScheme) + id, "/Volumes/B", false},
        {std::string(kLegacyCloudNamespaceScheme) + "0f8fad5b-d9cb-469f-a165-70867728950e", "/Volumes/A (1)", true}};
    auto mounts = legacyCloudMounts(table, kLegacyCloudNamespaceScheme);
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].volumeID.text(), id);
    EXPECT_EQ(mounts[0].mountPoint, "/Volumes/Cloud on x");
    // The table has this UUID in lower case, but text() gives it in upper case. Two mounts of one
    // volume are both kept, in table order.
    EXPECT_EQ(mounts[1].volumeID.text(), id);
    EXPECT_EQ(mounts[1].mountPoint, "/Volumes/A (1)");
    auto objects = legacyCloudMounts(table, kLegacyCloudObjectScheme);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].mountPoint, "/Volumes/Z");
}

TEST(ExtensionLog, FailureLines) {
    // Builds a log of 100 numbered lines with the marked ones put in, so a test can choose how far
    // from the end a line stands.
    auto log = [](const std::map<int, std::string>& marked) {
        std::string text;
        for (int line = 1; line <= 100; ++line) {
            auto found = marked.find(line);
            text += found != marked.end() ? found->second : "line " + std::to_string(line) + " ok";
            text += "\n";
        }
        return text;
    };
    EXPECT_TRUE(extensionFailureLinesOfText(log({{50, "50 mount failed"}})).empty());
    // At most three lines come back, the latest ones in log order, so the errors at 10 and 70 drop
    // out.
    EXPECT_EQ(extensionFailureLinesOfText(
                  log({{10, "10 error"}, {70, "70 error"}, {80, "80 error"}, {90, "90 error"}, {95, "95 error"}})),
              (std::vector<std::string>{"80 error", "90 error", "95 error"}));
    EXPECT_EQ(extensionFailureLinesOfText(log({{61, "61 failed"},
                                               {70, "70 invalid key"},
                                               {75, "75 activate: no"},
                                               {88, "88 mount: busy"},
                                               {99, "99 error"}})),
              (std::vector<std::string>{"75 activate: no", "88 mount: busy", "99 error"}));
    // The signs are matched with their case and their colon: "Mount:", "Error" and a bare
    // "activate" do not count.
    EXPECT_TRUE(extensionFailureLinesOfText("Mount: busy\nError here\nactivate now\nFAILED\n").empty());
    EXPECT_EQ(extensionFailureLinesOfText("\n\nmount: one\n\n"), (std::vector<std::string>{"mount: one"}));

    auto dir = std::filesystem::temp_directory_path() / ("extension_log." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(extensionFailureLines((dir / "missing.log").string()).empty());
    // The bytes FF and FE never occur in UTF-8. The line does contain "mount:", so the empty
    // result comes from the encoding. The temporary stream closes at the end of the statement,
    // before the file is read.
    std::ofstream(dir / "bad.log") << "mount: \xff\xfe failed\n";
    EXPECT_TRUE(extensionFailureLines((dir / "bad.log").string()).empty());
    std::ofstream(dir / "good.log") << "start\nactivate: refused\n";
    EXPECT_EQ(extensionFailureLines((dir / "good.log").string()), (std::vector<std::string>{"activate: refused"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessarine
