#include "app/runtime/tool_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/app/runtime/python_oracle.h"

namespace tessarine {
namespace {

using testing::python;

// A tool's output: warning lines, then python's plistlib form of `literal`.
std::string plistOutput(const std::string& literal, const std::string& before = "warning: one\\nwarning: two\\n") {
    return python("import plistlib, sys; sys.stdout.write('" + before + "' + plistlib.dumps(" + literal +
                  ").decode())");
}

TEST(PropertyListOutput, SystemEntitiesOfTheAttachCommand) {
    std::string output = plistOutput(
        "{'system-entities': [{'dev-entry': '/dev/loop7', 'potentially-mountable': False}, {'dev-entry': "
        "'/dev/loop7p1'}]}",
        "");
    auto entities = hdiutilSystemEntities(output);
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(entities[0]["potentially-mountable"], false);
    EXPECT_EQ(hdiutilDeviceEntry(entities), "/dev/loop7");
    EXPECT_EQ(hdiutilDeviceEntry({}), std::nullopt);
    // A list with anything but dictionaries is no list of entities.
    EXPECT_TRUE(hdiutilSystemEntities(plistOutput("{'system-entities': [{'dev-entry': '/dev/x'}, 'text']}")).empty());

    // Data, dates, integers and reals come through as well.
    auto parsed =
        parsePropertyListOutput(plistOutput("{'data': b'\\x00\\x01', 'count': 3, 'ratio': 0.5, 'when': "
                                            "__import__('datetime').datetime(2001, 1, 1, 0, 1)}"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["count"], 3);
    EXPECT_EQ((*parsed)["ratio"], 0.5);
    EXPECT_EQ((*parsed)["when"], 60.0);
    const std::vector<uint8_t>& data = (*parsed)["data"].get_binary();
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 1}));
}

TEST(PropertyListOutput, WhatIsNoDictionary) {
    std::string list = plistOutput("[{'images': []}]");
    EXPECT_FALSE(parsePropertyListOutput(list));
    EXPECT_TRUE(hdiutilSystemEntities(list).empty());
    const std::string noPlist = "hdiutil: attach failed - no mountable file systems";
    EXPECT_FALSE(parsePropertyListOutput(noPlist));
    EXPECT_TRUE(hdiutilSystemEntities(noPlist).empty());
    EXPECT_FALSE(parsePropertyListOutput("<?xml version=\"1.0\"?><plist><dict><key>a</key>"));
    EXPECT_FALSE(parsePropertyListOutput("<?XML version=\"1.0\"?>"));
    // U+0000 is no XML character, raw or referenced.
    const std::string nul = plistOutput("{'a': 'b'}");
    ASSERT_TRUE(parsePropertyListOutput(nul));
    for (const char* text : {"<string>x&#0;y</string>", "<string>&#x000;</string>", "<key>a&#00;</key>"}) {
        std::string xml = "<?xml version=\"1.0\"?><plist><dict><key>k</key>" + std::string(text) +
                          (std::string(text).find("<key>") == 0 ? "<string>v</string>" : "") + "</dict></plist>";
        EXPECT_FALSE(parsePropertyListOutput(xml)) << xml;
    }
    std::string raw = nul;
    raw.insert(raw.find("<string>b") + 8, 1, '\0');
    EXPECT_FALSE(parsePropertyListOutput(raw));
    EXPECT_TRUE(
        parsePropertyListOutput("<?xml version=\"1.0\"?><plist><dict><key>k</key><string>&#10;</string>"
                                "</dict></plist>"));
}

TEST(MountTable, LegacyCloudMounts) {
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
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
    EXPECT_EQ(mounts[1].volumeID.text(), id);
    EXPECT_EQ(mounts[1].mountPoint, "/Volumes/A (1)");
    auto objects = legacyCloudMounts(table, kLegacyCloudObjectScheme);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].mountPoint, "/Volumes/Z");
}

TEST(ToolArguments, RawAttach) {
    EXPECT_EQ(hdiutilAttachArguments("/tmp/raw.img", false),
              (std::vector<std::string>{"attach", "-imagekey", "diskimage-class=CRawDiskImage", "-nomount", "-plist",
                                        "/tmp/raw.img"}));
    // Six arguments, seven with "-readonly" directly after "-nomount" (the
    // executable is the caller's and not among them).
    auto readOnly = hdiutilAttachArguments("/tmp/raw.img", true);
    ASSERT_EQ(readOnly.size(), 7u);
    EXPECT_EQ(readOnly[4], "-readonly");
}

TEST(ExtensionLog, FailureLines) {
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
    EXPECT_EQ(extensionFailureLinesOfText(
                  log({{10, "10 error"}, {70, "70 error"}, {80, "80 error"}, {90, "90 error"}, {95, "95 error"}})),
              (std::vector<std::string>{"80 error", "90 error", "95 error"}));
    EXPECT_EQ(extensionFailureLinesOfText(log({{61, "61 failed"},
                                               {70, "70 invalid key"},
                                               {75, "75 activate: no"},
                                               {88, "88 mount: busy"},
                                               {99, "99 error"}})),
              (std::vector<std::string>{"75 activate: no", "88 mount: busy", "99 error"}));
    EXPECT_TRUE(extensionFailureLinesOfText("Mount: busy\nError here\nactivate now\nFAILED\n").empty());
    EXPECT_EQ(extensionFailureLinesOfText("\n\nmount: one\n\n"), (std::vector<std::string>{"mount: one"}));

    auto dir = std::filesystem::temp_directory_path() / ("extension_log." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(extensionFailureLines((dir / "missing.log").string()).empty());
    std::ofstream(dir / "bad.log") << "mount: \xff\xfe failed\n";
    EXPECT_TRUE(extensionFailureLines((dir / "bad.log").string()).empty());
    std::ofstream(dir / "good.log") << "start\nactivate: refused\n";
    EXPECT_EQ(extensionFailureLines((dir / "good.log").string()), (std::vector<std::string>{"activate: refused"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessarine
