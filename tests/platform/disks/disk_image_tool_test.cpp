#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/disks/disk_image_tool.h"
#include "tests/support/attached_loop_images.h"

namespace tessarine {
namespace {

using testing::ImageToolFolder;
using testing::runProgram;
using testing::TwoAttachedImages;

// The tool's property list as Python's plistlib reads it: an oracle that
// shares no code with the writer.
nlohmann::json plistThroughPython(const std::string& xml) {
    ImageToolFolder folder;
    const std::string file = folder.write("answer.plist", xml);
    std::string json;
    const int status = runProgram(
        {"python3", "-c", "import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],'rb'))))", file},
        &json);
    if (status != 0) return nullptr;
    return nlohmann::json::parse(json, nullptr, false);
}

std::string mountInfoLine(int id, const char* device, const std::string& point, const char* type) {
    return std::to_string(id) + " 1 " + device + " / " + point + " rw,relatime - " + type + " /dev/x rw\n";
}

TEST(DiskImageTool, ListsAttachedLoopDevicesOfAFakeSysfsWithPartitionsAndMountPoints) {
    ImageToolFolder root;
    // loop0 exists but has nothing attached; loop10 sorts after loop2.
    root.write("sys/loop0/dev", "7:0\n");
    root.write("sys/loop0/ro", "0\n");
    root.write("sys/loop2/dev", "7:2\n");
    root.write("sys/loop2/ro", "1\n");
    root.write("sys/loop2/loop/backing_file", "/srv/a b&<c>.tvc\n");
    root.write("sys/loop2/loop2p1/dev", "259:4\n");
    root.write("sys/loop2/loop2p1/partition", "1\n");
    root.write("sys/loop2/loop2p2/dev", "259:5\n");
    root.write("sys/loop2/loop2p2/partition", "2\n");
    root.write("sys/loop2/holders/.keep", "");
    root.write("sys/loop10/dev", "7:10\n");
    root.write("sys/loop10/ro", "0\n");
    root.write("sys/loop10/loop/backing_file",
               "/srv/bad\xff"
               "name.img\n");
    root.write("sys/vda/dev", "252:0\n");
    root.write("sys/loopy/dev", "7:99\n");
    const std::string mountInfo =
        root.write("mountinfo", mountInfoLine(20, "259:5", "/media/u/Second\\040Part", "ext4") +
                                    mountInfoLine(21, "7:10", "/media/u/whole", "vfat") +
                                    mountInfoLine(22, "7:10", "/media/u/bind", "vfat") + "not a mountinfo line\n");
    const DiskImageToolContext context{root.file("sys"), mountInfo};

    const std::vector<LoopImage> expected = {
        {"/dev/loop2",
         "/srv/a b&<c>.tvc",
         true,
         {{"/dev/loop2", std::nullopt}, {"/dev/loop2p1", std::nullopt}, {"/dev/loop2p2", "/media/u/Second Part"}}},
        {"/dev/loop10",
         "/srv/bad\xff"
         "name.img",
         false,
         {{"/dev/loop10", "/media/u/whole"}}},
    };
    EXPECT_EQ(attachedLoopImages(context), expected);

    const DiskToolAnswer answer = runDiskImageTool({"info", "-plist"}, context);
    ASSERT_EQ(answer.status, 0) << answer.output;
    EXPECT_EQ(answer.output.back(), '>');
    const nlohmann::json parsed = plistThroughPython(answer.output);
    const nlohmann::json want = {
        {"images",
         {{{"image-path", "/srv/a b&<c>.tvc"},
           {"writeable", false},
           {"system-entities",
            {{{"dev-entry", "/dev/loop2"}},
             {{"dev-entry", "/dev/loop2p1"}},
             {{"dev-entry", "/dev/loop2p2"}, {"mount-point", "/media/u/Second Part"}}}}},
          {{"image-path", "/srv/bad\xEF\xBF\xBDname.img"},
           {"writeable", true},
           {"system-entities", {{{"dev-entry", "/dev/loop10"}, {"mount-point", "/media/u/whole"}}}}}}}};
    EXPECT_EQ(parsed, want);
}

TEST(DiskImageTool, AnswersOnlyInfoWithAPropertyListAndFailsWhenItCannotLook) {
    ImageToolFolder root;
    const std::string mountInfo = root.write("mountinfo", "");
    root.write("sys/vda/dev", "252:0\n");
    const DiskImageToolContext empty{root.file("sys"), mountInfo};
    const DiskToolAnswer none = runDiskImageTool({"info", "-plist"}, empty);
    ASSERT_EQ(none.status, 0);
    EXPECT_EQ(plistThroughPython(none.output), (nlohmann::json{{"images", nlohmann::json::array()}}));

    const std::vector<std::string> refused[] = {{}, {"info"}, {"-plist", "info"}, {"info", "-plist", "x"}};
    for (const auto& arguments : refused) EXPECT_EQ(runDiskImageTool(arguments, empty).status, 1);
    EXPECT_EQ(runDiskImageTool({"info", "-plist"}, {root.file("missing"), mountInfo}).status, 1);
    EXPECT_EQ(runDiskImageTool({"info", "-plist"}, {root.file("sys"), root.file("missing")}).status, 1);
}

TEST(DiskImageTool, TheLiveAnswerIsAPropertyListOfLoopDevices) {
    const DiskToolAnswer answer = runDiskImageTool({"info", "-plist"});
    ASSERT_EQ(answer.status, 0) << answer.output;
    const nlohmann::json parsed = plistThroughPython(answer.output);
    ASSERT_TRUE(parsed.is_object()) << answer.output;
    ASSERT_TRUE(parsed["images"].is_array());
    for (const auto& image : parsed["images"]) {
        EXPECT_TRUE(image["writeable"].is_boolean());
        ASSERT_FALSE(image["system-entities"].empty());
        EXPECT_TRUE(image["system-entities"][0]["dev-entry"].get<std::string>().starts_with("/dev/loop"));
    }
}

nlohmann::json jsonOfProgram(const std::vector<std::string>& command) {
    std::string text;
    if (runProgram(command, &text) != 0) return nullptr;
    return nlohmann::json::parse(text, nullptr, false);
}

TEST(DiskImageTool, AgreesWithLosetupAndFindmntOnImagesAttachedByTheTest) {
    if (const std::string reason = TwoAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TwoAttachedImages images;
    ASSERT_TRUE(images.ready()) << "could not attach and mount the two images";

    const DiskToolAnswer answer = runDiskImageTool({"info", "-plist"});
    ASSERT_EQ(answer.status, 0) << answer.output;
    const nlohmann::json listed = plistThroughPython(answer.output);
    ASSERT_TRUE(listed.is_object()) << answer.output;
    const nlohmann::json loops = jsonOfProgram({"losetup", "-J", "-l"});
    const nlohmann::json mounts = jsonOfProgram({"findmnt", "-J", "-l", "-o", "SOURCE,TARGET"});
    ASSERT_TRUE(loops.is_object() && mounts.is_object());

    auto imageOf = [&](const std::string& device) {
        for (const auto& image : listed["images"])
            if (image["system-entities"][0]["dev-entry"] == device) return image;
        return nlohmann::json();
    };
    auto mountPointOf = [&](const std::string& device) {
        for (const auto& mount : mounts["filesystems"])
            if (mount["source"] == device) return mount["target"];
        return nlohmann::json();
    };
    struct Expected {
        std::string device;
        std::string file;
        std::vector<std::string> entities;
    };
    const Expected expected[] = {
        {images.plainDevice, images.plainImage, {images.plainDevice}},
        {images.partedDevice, images.partedImage, {images.partedDevice, images.partedDevice + "p1"}}};
    for (const Expected& want : expected) {
        SCOPED_TRACE(want.device);
        const nlohmann::json image = imageOf(want.device);
        ASSERT_TRUE(image.is_object()) << answer.output;
        nlohmann::json loop;
        for (const auto& device : loops["loopdevices"])
            if (device["name"] == want.device) loop = device;
        ASSERT_TRUE(loop.is_object());
        EXPECT_EQ(image["image-path"], loop["back-file"]);
        EXPECT_EQ(image["image-path"], want.file);
        EXPECT_EQ(image["writeable"], !loop["ro"].get<bool>());
        ASSERT_EQ(image["system-entities"].size(), want.entities.size());
        for (size_t at = 0; at < want.entities.size(); ++at) {
            const nlohmann::json& entity = image["system-entities"][at];
            EXPECT_EQ(entity["dev-entry"], want.entities[at]);
            const nlohmann::json point = mountPointOf(want.entities[at]);
            if (point.is_null())
                EXPECT_FALSE(entity.contains("mount-point"));
            else
                EXPECT_EQ(entity["mount-point"], point);
        }
    }
    EXPECT_EQ(imageOf(images.plainDevice)["writeable"], true);
    EXPECT_EQ(imageOf(images.partedDevice)["writeable"], false);
    EXPECT_EQ(imageOf(images.plainDevice)["system-entities"][0]["mount-point"], images.plainPoint);
    EXPECT_EQ(imageOf(images.partedDevice)["system-entities"][1]["mount-point"], images.partPoint);
}

}  // namespace
}  // namespace tessarine
