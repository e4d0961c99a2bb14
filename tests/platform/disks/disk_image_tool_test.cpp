/*
 * Listing, attaching and detaching of loop images is checked first on a made-up sysfs tree and
 * then on real devices. The fake tree fixes order, partitions and mount points exactly, while the
 * live tests compare the answers with losetup, findmnt and the mount table. Other tests may attach
 * loop devices at the same time, so the live checks look only at devices and image files of their
 * own and never at the total. Tests that attach devices clean up in destructors, with mounts
 * undone before devices are detached.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "platform/disks/disk_image_tool.h"
#include "platform/files/unique_fd.h"
#include "tests/support/attached_loop_images.h"

namespace tessarine {
namespace {

using testing::ImageToolFolder;
using testing::runProgram;
using testing::TwoAttachedImages;

// The source is the same /dev/x in every line, so a mount can be matched to its device by the
// number alone, such as 7:10 for loop10.
std::string mountInfoLine(int id, const char* device, const std::string& point, const char* type) {
    return std::to_string(id) + " 1 " + device + " / " + point + " rw,relatime - " + type + " /dev/x rw\n";
}

TEST(DiskImageTool, ListsAttachedLoopDevicesOfAFakeSysfsWithPartitionsAndMountPoints) {
    ImageToolFolder root;
    // loop0 exists but has nothing attached; loop10 sorts after loop2.
    root.write("sys/loop0/dev", "7:0\n");
    root.write("sys/loop0/ro", "0\n");
    root.write("sys/loop2/dev", "7:2\n");
    // The 1 has to come back as readOnly for loop2; loop10 has 0.
    root.write("sys/loop2/ro", "1\n");
    root.write("sys/loop2/loop/backing_file", "/srv/a b&<c>.tvc\n");
    root.write("sys/loop2/loop2p1/dev", "259:4\n");
    root.write("sys/loop2/loop2p1/partition", "1\n");
    root.write("sys/loop2/loop2p2/dev", "259:5\n");
    root.write("sys/loop2/loop2p2/partition", "2\n");
    // A subfolder without a partition file, which must not be listed as a partition.
    root.write("sys/loop2/holders/.keep", "");
    root.write("sys/loop10/dev", "7:10\n");
    root.write("sys/loop10/ro", "0\n");
    root.write("sys/loop10/loop/backing_file",
               "/srv/bad\xff"
               "name.img\n");
    // Neither vda nor loopy is a loop device name with a number, and neither may appear in the
    // result.
    root.write("sys/vda/dev", "252:0\n");
    root.write("sys/loopy/dev", "7:99\n");
    // The \040 has to be decoded to a space. 7:10 is mounted twice and the first line wins, giving
    // /media/u/whole. The last line cannot be parsed and must not disturb the others.
    const std::string mountInfo =
        root.write("mountinfo", mountInfoLine(20, "259:5", "/media/u/Second\\040Part", "ext4") +
                                    mountInfoLine(21, "7:10", "/media/u/whole", "vfat") +
                                    mountInfoLine(22, "7:10", "/media/u/bind", "vfat") + "not a mountinfo line\n");
    const DiskImageToolContext context{root.file("sys"), mountInfo, ""};

    // The whole device is the first entity and its partitions follow by number. loop2 comes before
    // loop10, which sorting the names as text would reverse. The byte \xff is kept as it is,
    // although it is not valid UTF-8.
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
}

// An empty result means that the tool looked and found nothing. If the sysfs folder or the mount
// table cannot be read it has to throw, so a caller cannot mistake the failure for an empty list.
TEST(DiskImageTool, ListsNothingWithoutDevicesAndFailsWhenItCannotLook) {
    ImageToolFolder root;
    const std::string mountInfo = root.write("mountinfo", "");
    root.write("sys/vda/dev", "252:0\n");
    const DiskImageToolContext empty{root.file("sys"), mountInfo, ""};
    EXPECT_TRUE(attachedLoopImages(empty).empty());

    EXPECT_THROW(attachedLoopImages({root.file("missing"), mountInfo, ""}), std::system_error);
    EXPECT_THROW(attachedLoopImages({root.file("sys"), root.file("missing"), ""}), std::system_error);
}

// Passes on a machine without attached images too, since it only checks the entries it finds.
TEST(DiskImageTool, TheLiveListingHoldsLoopDevices) {
    for (const LoopImage& image : attachedLoopImages()) {
        ASSERT_FALSE(image.entities.empty());
        EXPECT_EQ(image.entities[0].device, image.device);
        EXPECT_TRUE(image.device.starts_with("/dev/loop"));
    }
}

// A failed program gives null and unreadable output a discarded value; neither is an object, so
// callers check with is_object() and no exception is thrown.
nlohmann::json jsonOfProgram(const std::vector<std::string>& command) {
    std::string text;
    if (runProgram(command, &text) != 0) return nullptr;
    return nlohmann::json::parse(text, nullptr, false);
}

TEST(DiskImageTool, AgreesWithLosetupAndFindmntOnImagesAttachedByTheTest) {
    if (const std::string reason = TwoAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TwoAttachedImages images;
    ASSERT_TRUE(images.ready()) << "could not attach and mount the two images";

    // One snapshot, taken while both images are attached, serves all the comparisons below.
    const std::vector<LoopImage> listed = attachedLoopImages();
    const nlohmann::json loops = jsonOfProgram({"losetup", "-J", "-l"});
    // The -l makes findmnt print a flat list; in its default tree, nested mounts would sit below
    // their parents and mountPointOf() would miss them.
    const nlohmann::json mounts = jsonOfProgram({"findmnt", "-J", "-l", "-o", "SOURCE,TARGET"});
    ASSERT_TRUE(loops.is_object() && mounts.is_object());

    auto imageOf = [&](const std::string& device) {
        // An unknown device gives an empty LoopImage, which fails the comparison of names below.
        for (const LoopImage& image : listed)
            if (image.device == device) return image;
        return LoopImage{};
    };
    auto mountPointOf = [&](const std::string& device) -> std::optional<std::string> {
        for (const auto& mount : mounts["filesystems"])
            if (mount["source"] == device) return mount["target"].get<std::string>();
        return std::nullopt;
    };
    struct Expected {
        std::string device;
        std::string file;
        std::vector<std::string> entities;
    };
    // The plain image has no partitions and is its own only entity; the other one also has
    // partition p1.
    const Expected expected[] = {
        {images.plainDevice, images.plainImage, {images.plainDevice}},
        {images.partedDevice, images.partedImage, {images.partedDevice, images.partedDevice + "p1"}}};
    for (const Expected& want : expected) {
        SCOPED_TRACE(want.device);
        const LoopImage image = imageOf(want.device);
        ASSERT_EQ(image.device, want.device);
        nlohmann::json loop;
        for (const auto& device : loops["loopdevices"])
            if (device["name"] == want.device) loop = device;
        ASSERT_TRUE(loop.is_object());
        EXPECT_EQ(image.backingFile, loop["back-file"].get<std::string>());
        EXPECT_EQ(image.backingFile, want.file);
        EXPECT_EQ(image.readOnly, loop["ro"].get<bool>());
        ASSERT_EQ(image.entities.size(), want.entities.size());
        for (size_t at = 0; at < want.entities.size(); ++at) {
            EXPECT_EQ(image.entities[at].device, want.entities[at]);
            EXPECT_EQ(image.entities[at].mountPoint, mountPointOf(want.entities[at]));
        }
    }
    // The loop above only shows that the tools agree. These lines pin the values: the plain image
    // is writable and mounted as a whole, the other is read-only and mounted through its
    // partition.
    EXPECT_FALSE(imageOf(images.plainDevice).readOnly);
    EXPECT_TRUE(imageOf(images.partedDevice).readOnly);
    EXPECT_EQ(imageOf(images.plainDevice).entities[0].mountPoint, images.plainPoint);
    EXPECT_EQ(imageOf(images.partedDevice).entities[1].mountPoint, images.partPoint);
}

TEST(DiskImageTool, RefusesWhatIsNoImageFileOrNoLoopDevice) {
    ImageToolFolder folder;
    folder.write("image.img", std::string(4096, '\0'));
    // A folder, a missing file and an empty path: each must give status 1 and no entities, whether
    // read-only is asked for or not.
    for (const std::string& path : {folder.path(), folder.file("missing.img"), std::string()}) {
        for (const bool readOnly : {false, true}) {
            const DiskImageAttachment answer = attachLoopImage(path, readOnly);
            EXPECT_EQ(answer.status, 1) << path << ": " << answer.output;
            EXPECT_TRUE(answer.entities.empty()) << path;
        }
    }
    // A partition, another kind of disk and names without the right form. Force must not widen
    // what is accepted.
    for (const char* device : {"", "/dev/loop0p1", "/dev/vda", "/dev/loop", "loop0", "image:0:77"}) {
        for (const bool force : {false, true}) {
            const DiskToolAnswer answer = detachLoopImage(device, force);
            EXPECT_EQ(answer.status, 1) << device << ": " << answer.output;
        }
    }
}

// Loop devices attached by the handler under test, detached with losetup at
// the end whatever happened, each only while it still serves its image: a
// device the test detached may be another test's by then. Mounts made by the
// test are undone first.
class HandlerAttachedLoops {
public:
    // A normal unmount is tried first and the lazy one only if it fails. For a point that the test
    // has already unmounted both calls fail without effect. The mounts have to go first because
    // they keep their devices busy.
    ~HandlerAttachedLoops() {
        for (const std::string& point : points_)
            if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
        for (const auto& [device, image] : devices_) testing::detachLoopServing(device, image);
    }
    // The whole device comes first, and nothing of the image is mounted.
    std::string attach(const std::string& image, bool readOnly = false) {
        const DiskImageAttachment answer = attachLoopImage(image, readOnly);
        // The checks here are EXPECT, as ASSERT cannot be used in a function that returns a value.
        // An empty name tells the caller that nothing was attached.
        EXPECT_EQ(answer.status, 0) << answer.output;
        if (answer.entities.empty()) return {};
        const std::string device = answer.entities.front().device;
        EXPECT_TRUE(device.starts_with("/dev/loop")) << device;
        for (const LoopImageEntity& entity : answer.entities) {
            EXPECT_TRUE(entity.device.starts_with(device)) << entity.device;
            EXPECT_EQ(entity.mountPoint, std::nullopt) << entity.device;
        }
        // Reached even when a check above has failed, so the device is still detached at the end.
        devices_.emplace_back(device, image);
        return device;
    }
    // To be called right after a successful mount, so that an assertion failing later still leaves
    // the point to the destructor.
    void mounted(const std::string& point) { points_.push_back(point); }

private:
    std::vector<std::pair<std::string, std::string>> devices_;  // the device and its image
    std::vector<std::string> points_;
};

// Whether the mount table shows anything mounted at `point`.
bool forcedDetachMountedAt(const std::string& point) {
    // The spaces around the point make the match exact: /x/point does not match /x/point2. The
    // point itself must hold no space, since the table would show it as \040.
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
        if (line.find(" " + point + " ") != std::string::npos) return true;
    return false;
}

TEST(DiskImageTool, AttachesReadOnlyOrNotAndDetachesOnlyWhatIsNotMounted) {
    if (const std::string reason = TwoAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ImageToolFolder folder;
    // The second name has a space, which has to survive in the backing file's path. That image
    // gets no file system because it is never mounted.
    const std::string plain = folder.file("plain.img"), locked = folder.file("locked image.img");
    ASSERT_EQ(runProgram({"truncate", "-s", "8M", plain}), 0);
    ASSERT_EQ(runProgram({"mkfs.ext4", "-q", plain}), 0);
    ASSERT_EQ(runProgram({"truncate", "-s", "4M", locked}), 0);

    // Declared after the folder and so destroyed before it: mounts and devices are gone when the
    // image files are deleted.
    HandlerAttachedLoops loops;
    const std::string plainDevice = loops.attach(plain);
    const std::string lockedDevice = loops.attach(locked, true);
    ASSERT_FALSE(plainDevice.empty());
    ASSERT_FALSE(lockedDevice.empty());
    EXPECT_NE(plainDevice, lockedDevice);

    // Asks losetup anew on each call and returns null when the device is not listed.
    auto losetupEntry = [](const std::string& device) {
        const nlohmann::json all = jsonOfProgram({"losetup", "-J", "-l"});
        for (const auto& entry : all["loopdevices"])
            if (entry["name"] == device) return entry;
        return nlohmann::json();
    };
    // Also a fresh listing each time, which holds() below needs in order to see the device
    // disappear.
    auto listed = [](const std::string& device) {
        for (const LoopImage& image : attachedLoopImages())
            if (image.device == device) return std::optional<LoopImage>(image);
        return std::optional<LoopImage>();
    };
    for (const auto& [device, file, readOnly] :
         {std::tuple{plainDevice, plain, false}, std::tuple{lockedDevice, locked, true}}) {
        SCOPED_TRACE(device);
        const nlohmann::json entry = losetupEntry(device);
        ASSERT_TRUE(entry.is_object());
        EXPECT_EQ(entry["back-file"], file);
        EXPECT_EQ(entry["ro"], readOnly);
        const auto image = listed(device);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->backingFile, file);
        EXPECT_EQ(image->readOnly, readOnly);
    }

    // Mounted and busy: refused, still mounted and attached; mounted and
    // idle: unmounted, then gone.
    const std::string point = folder.file("point");
    std::filesystem::create_directories(point);
    ASSERT_EQ(::mount(plainDevice.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    loops.mounted(point);
    {
        // An open folder on the volume is enough to make it busy. It is closed at the end of this
        // block, before the detach that has to succeed.
        const UniqueFd held(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(held.valid());
        const DiskToolAnswer refused = detachLoopImage(plainDevice, false);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("Resource busy"), std::string::npos) << refused.output;
        EXPECT_TRUE(listed(plainDevice).has_value());
        EXPECT_TRUE(forcedDetachMountedAt(point));
    }
    // Gone: a freed name lists this image no more (a test beside this one may
    // have attached its own under the name meanwhile). A detached node is
    // freed once its last opener (another test's probe, under load) closed it.
    auto holds = [&](const std::string& device, const std::string& file) {
        // Returns false as soon as the name no longer serves the file, and true only if it still
        // does after 50 * 100 ms = 5 s.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto image = listed(device);
            if (!image || image->backingFile != file) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };
    // The same call without force as before: now that nothing is open it unmounts the volume
    // itself and then detaches the device.
    EXPECT_EQ(detachLoopImage(plainDevice, false).status, 0);
    EXPECT_FALSE(forcedDetachMountedAt(point));
    EXPECT_FALSE(holds(plainDevice, plain));
    const nlohmann::json after = losetupEntry(plainDevice);
    // The null check comes first, as a freed device has no entry to read the file from.
    EXPECT_TRUE(after.is_null() || after["back-file"] != plain);

    // Force on a device with nothing mounted works like a plain detach.
    EXPECT_EQ(detachLoopImage(lockedDevice, true).status, 0);
    EXPECT_FALSE(holds(lockedDevice, locked));
    // Detached already: nothing to detach.
    EXPECT_EQ(detachLoopImage(lockedDevice, false).status, 1);
}

// The folders the disk tool made below the mount root go with the image's
// volumes, as its unmount takes them; a folder elsewhere stays.
TEST(DiskImageTool, ADetachTakesTheEmptiedMountFoldersBelowTheMountRootAway) {
    if (const std::string reason = TwoAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ImageToolFolder folder;
    const std::string image = folder.file("volume.img");
    ASSERT_EQ(runProgram({"truncate", "-s", "8M", image}), 0);
    ASSERT_EQ(runProgram({"mkfs.ext4", "-q", image}), 0);
    DiskImageToolContext context;
    // Only the mount root is replaced; the rest of the context keeps its defaults, so the detach
    // sees the real devices and mounts.
    context.mountRoot = folder.file("root");
    // Both folders are mounted and emptied in the same way and differ only in where they lie:
    // root/Volume has to disappear and elsewhere/Volume has to stay.
    for (const auto& [point, removed] :
         {std::pair{folder.file("root/Volume"), true}, std::pair{folder.file("elsewhere/Volume"), false}}) {
        SCOPED_TRACE(point);
        // Created anew in each round, so the image is detached before the next round attaches it
        // again.
        HandlerAttachedLoops loops;
        const std::string device = loops.attach(image);
        ASSERT_FALSE(device.empty());
        std::filesystem::create_directories(point);
        ASSERT_EQ(::mount(device.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr), 0) << std::strerror(errno);
        loops.mounted(point);
        EXPECT_EQ(detachLoopImage(device, false, context).status, 0);
        EXPECT_FALSE(forcedDetachMountedAt(point));
        EXPECT_EQ(std::filesystem::exists(point), !removed);
    }
}

TEST(DiskImageTool, AForcedDetachTakesTheMountsAwayLazilyAndTheDeviceGoesWhenItIsFree) {
    if (const std::string reason = TwoAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // The first round shows a forced detach on an idle volume, the second on one that a plain
    // detach refuses.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "a file on it held open" : "nothing held");
        ImageToolFolder folder;
        const std::string image = folder.file("forced.img");
        ASSERT_EQ(runProgram({"truncate", "-s", "8M", image}), 0);
        ASSERT_EQ(runProgram({"mkfs.ext4", "-q", image}), 0);
        HandlerAttachedLoops loops;
        const std::string device = loops.attach(image);
        ASSERT_FALSE(device.empty());
        const std::string point = folder.file("point");
        std::filesystem::create_directories(point);
        ASSERT_EQ(::mount(device.c_str(), point.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
        loops.mounted(point);
        // Filled only in the second round. It is declared after loops and so destroyed first,
        // which closes the file before the destructor unmounts, even when an assertion returns
        // early.
        std::optional<std::ofstream> open;
        if (held) open.emplace(point + "/held");

        if (held) {
            // A busy volume refuses the plain detach's unmount.
            EXPECT_EQ(detachLoopImage(device, false).status, 1);
            EXPECT_TRUE(forcedDetachMountedAt(point));
        }
        // Must report success in both rounds: the mount leaves the table at once, even if the
        // device itself cannot go yet.
        const DiskToolAnswer forced = detachLoopImage(device, true);
        EXPECT_EQ(forced.status, 0) << forced.output;
        EXPECT_FALSE(forcedDetachMountedAt(point));
        // An open file keeps the file system, and with it the device, until it
        // closes; without one the kernel lets go of the device shortly after.
        if (held) {
            EXPECT_TRUE(testing::loopServes(device, image));
        }
        // Closes the file and does nothing in the first round. After that the kernel gets up to
        // 100 * 100 ms = 10 s to free the device.
        open.reset();
        for (int wait = 0; wait < 100 && testing::loopServes(device, image); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(testing::loopServes(device, image));
    }
}

}  // namespace
}  // namespace tessarine
