// The disk queries: the attached images' records and refusals on scripted
// listings, the failed disk listing and description, and on real loop
// devices the platform's listings against losetup and findmnt.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>

#include "app/volumes/native/native_disk_queries.h"
#include "platform/disks/disk_image_tool.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "platform/disks/native_disk_inventory.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/native_disk_fixtures.h"

namespace tessarine::testing {
namespace {

// A listing that answers `images`, or fails with `error`, and counts its calls.
NativeImageListing answering(std::vector<LoopImage> images, int error = 0, int* calls = nullptr) {
    // The captures live in the lambda object and not in the coroutine frame, so the listing must
    // be kept until its task has ended. An error thrown in the body is stored in the task and
    // reaches the caller when the task is awaited. The call is counted first, so failed listings
    // count too.
    return [images, error, calls]() -> QCoro::Task<std::vector<LoopImage>> {
        if (calls) ++*calls;
        if (error) throw std::system_error(error, std::generic_category(), "cannot list");
        // The stored list is constant inside the lambda and is copied for each answer, so one
        // listing can be asked repeatedly.
        std::vector<LoopImage> answer = images;
        co_return answer;
    };
}

// The platform's listing of the loop devices, as the live host lists them.
NativeImageListing loopListing() {
    return []() -> QCoro::Task<std::vector<LoopImage>> { co_return attachedLoopImages(); };
}

// In order: the loop device, its backing file, the read-only flag, and the devices that belong to
// it, each with an optional mount point.
const std::vector<LoopImage> kOneImage = {{"/dev/loop7", "/srv/a.tvc", true, {{"/dev/loop7", std::nullopt}}}};

// Runs the query to its end and returns the images, with the outcome in *error: 0 for success, the
// code of a PlatformError, or -1 for any other exception. A std::system_error that came through
// unconverted would therefore show as -1 and match none of the expected codes.
std::vector<AttachedImage> infoOf(NativeImageListing listImages, int* error) {
    std::vector<AttachedImage> images;
    // The coroutine reaches images and listImages through this lambda object, so the lambda is
    // named and stays alive while outcomeOf runs the task.
    auto capture = [&]() -> QCoro::Task<void> {
        QCoro::Task<std::vector<AttachedImage>> listed = diskImageInfo(std::move(listImages));
        // Skipped when the query throws, so a failure leaves the returned list empty.
        images = co_await std::move(listed);
    };
    const std::exception_ptr failure = outcomeOf(capture());
    *error = 0;
    // The type of a stored exception can only be told by throwing it again.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError& platform) {
            *error = platform.errorCode();
        } catch (...) {
            *error = -1;
        }
    }
    return images;
}

TEST(NativeDiskImageInfo, TheListingDecides) {
    struct Case {
        const char* name;
        std::vector<LoopImage> images;
        // What the scripted listing throws, with 0 for no failure. The next field is what the
        // query must report for it.
        int listingError;
        int error;
        size_t count;
    };
    // Whatever the listing fails with, the query reports EIO: ENOENT in the third row is not
    // passed on. An empty list is a normal answer with error 0.
    const Case cases[] = {
        {"one image", kOneImage, 0, 0, 1},
        {"an empty list", {}, 0, 0, 0},
        {"a listing that fails", kOneImage, ENOENT, EIO, 0},
        {"a listing that fails with EIO", {}, EIO, EIO, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        int error = 0;
        const auto images = infoOf(answering(c.images, c.listingError, &calls), &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(images.size(), c.count);
        // Exactly one call, in the failing rows as well: the query does not ask again after an
        // error.
        EXPECT_EQ(calls, 1);
    }
    int error = 0;
    const auto images = infoOf(answering(kOneImage), &error);
    ASSERT_EQ(images.size(), 1u);
    // An AttachedImage has its fields in another order than a LoopImage: file, device, mount
    // point, read-only flag.
    EXPECT_EQ(images[0], (AttachedImage{"/srv/a.tvc", "/dev/loop7", std::nullopt, true}));
}

TEST(NativeDiskImageInfo, AnImageIsItsNormalPathItsFirstDeviceAndItsFirstMountPoint) {
    // The first image has an untidy path and two mounted partitions, the second lists a partition
    // ahead of its whole disk, and the third has neither a file nor devices.
    const std::vector<LoopImage> listed = {
        {"/dev/loop10",
         "/srv/./img//a.img",
         false,
         {{"/dev/loop10", std::nullopt}, {"/dev/loop10p1", "/media/u/A"}, {"/dev/loop10p2", "/media/u/B"}}},
        {"/dev/loop4", "/srv/b.img", true, {{"/dev/loop4p1", std::nullopt}, {"/dev/loop4", std::nullopt}}},
        {"/dev/loop5", std::nullopt, true, {}},
    };
    // "/srv/./img//a.img" becomes "/srv/img/a.img", and the mount point is that of loop10p1, the
    // first of the two. For loop4 the whole disk is chosen although loop4p1 stands before it. The
    // third image has no device at all, so the name "/dev/loop5" in the listing's own field is not
    // used as a substitute.
    const std::vector<AttachedImage> expected = {
        {"/srv/img/a.img", "/dev/loop10", "/media/u/A", false},
        {"/srv/b.img", "/dev/loop4", std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt, true},
    };
    EXPECT_EQ(attachedImagesOf(listed), expected);
}

// losetup's JSON writes flags as Booleans or as "0"/"1" depending on its version.
bool flagOf(const nlohmann::json& value) {
    // The type is tested before each get(), which throws on a value of another type. Null and
    // other kinds of value count as false.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) return value.get<std::string>() == "1";
    return value.is_number() && value.get<int>() != 0;
}

// Reads the first word only, which drops the trailing newline of a sysfs attribute. A file that
// cannot be opened gives an empty string.
std::string sysfsText(const std::string& path) {
    std::string text;
    std::ifstream(path) >> text;
    return text;
}

std::string attachThroughHandler(const std::string& file, bool readOnly) {
    const DiskImageAttachment attached = attachLoopImage(file, readOnly);
    // A failed attachment and one without devices both give an empty string, which the tests check
    // for before they go on.
    if (attached.status != 0 || attached.entities.empty()) return {};
    return attached.entities.front().device;
}

TEST(NativeDiskImageInfoOnLoopDevices, AgreesWithLosetupAndFindmnt) {
    if (const std::string reason = HandlerAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HandlerAttachedImages fixture;
    // The blank in this name, and in the mount folder's name below, checks that paths with spaces
    // come through whole.
    const std::string writable = fixture.makeImage("writable image.img");
    const std::string readOnly = fixture.makeImage("read-only.img");
    ASSERT_FALSE(writable.empty());
    ASSERT_FALSE(readOnly.empty());
    const std::string writableDevice = fixture.attachWith([&] { return attachThroughHandler(writable, false); });
    const std::string readOnlyDevice = fixture.attachWith([&] { return attachThroughHandler(readOnly, true); });
    ASSERT_FALSE(writableDevice.empty());
    ASSERT_FALSE(readOnlyDevice.empty());
    const std::string point = fixture.mount(readOnlyDevice, "mounted here", true);
    ASSERT_FALSE(point.empty());

    int error = 0;
    // Taken once both images are attached and one is mounted, so that all three listings describe
    // the same state.
    const std::vector<AttachedImage> images = infoOf(loopListing(), &error);
    ASSERT_EQ(error, 0);

    std::string losetupText, findmntText;
    ASSERT_EQ(runProgram({"losetup", "-J", "-l"}, &losetupText), 0);
    // Only the two columns that are needed. The JSON nests mounts below one another, which is why
    // the tree is walked below.
    ASSERT_EQ(runProgram({"findmnt", "-J", "-o", "SOURCE,TARGET"}, &findmntText), 0);
    const auto losetup = nlohmann::json::parse(losetupText)["loopdevices"];
    const auto findmnt = nlohmann::json::parse(findmntText);

    // Every mount of a device by findmnt's tree.
    std::map<std::string, std::string> mountOf;
    // A stack of nodes still to visit, starting with the root, which has only "filesystems"; the
    // nodes below it carry "children".
    std::vector<nlohmann::json> pending = {findmnt};
    while (!pending.empty()) {
        // Copied, because pop_back destroys the element in the vector.
        const nlohmann::json node = pending.back();
        pending.pop_back();
        // The root has no source or target and is passed over here, but its children are still
        // added below. For a source that is mounted more than once, emplace keeps the first target
        // met.
        if (node.contains("source") && node.contains("target") && node["source"].is_string())
            mountOf.emplace(node["source"].get<std::string>(), node["target"].get<std::string>());
        for (const char* key : {"filesystems", "children"})
            if (node.contains(key))
                for (const auto& child : node[key]) pending.push_back(child);
    }

    // The host may have other loop devices, so each of the two images is looked up by its device
    // and the lists are not compared as a whole.
    for (const auto& expected :
         {std::tuple{writableDevice, writable, false}, std::tuple{readOnlyDevice, readOnly, true}}) {
        const auto& device = std::get<0>(expected);  // named, not bound: the lambdas below capture it
        const auto& file = std::get<1>(expected);
        const bool expectReadOnly = std::get<2>(expected);
        SCOPED_TRACE(device);
        const auto listed = std::find_if(images.begin(), images.end(),
                                         [&](const AttachedImage& image) { return image.device == device; });
        // Stops before the iterator is used when the device is not listed.
        ASSERT_NE(listed, images.end());
        const auto row =
            std::find_if(losetup.begin(), losetup.end(), [&](const nlohmann::json& r) { return r["name"] == device; });
        ASSERT_NE(row, losetup.end());
        EXPECT_EQ(listed->path, (*row)["back-file"].get<std::string>());
        EXPECT_EQ(listed->path, file);
        EXPECT_EQ(listed->readOnly, flagOf((*row)["ro"]));
        EXPECT_EQ(listed->readOnly, expectReadOnly);
        const auto mounted = mountOf.find(device);
        // The writable image is not mounted, so both sides must be empty for it. For the read-only
        // image both must name the same folder.
        EXPECT_EQ(listed->mountPoint,
                  mounted == mountOf.end() ? std::nullopt : std::optional<std::string>(mounted->second));

        // The registry entry ID of the whole disk is its disk sequence number.
        const std::string name = device.substr(5);
        // The name is the device without its "/dev/" prefix of five characters: /dev/loop7 leads
        // to /sys/block/loop7/diskseq.
        const std::string diskseq = sysfsText("/sys/block/" + name + "/diskseq");
        // The text is empty where the kernel does not offer this attribute, and the comparison is
        // then left out.
        if (!diskseq.empty()) {
            const auto identity = offMainThread([&] { return SectorProbeBlockIdentity::forDevice(name); });
            EXPECT_EQ(std::to_string(identity.registryEntryID), diskseq);
        }
    }
    const auto readOnlyImage = std::find_if(images.begin(), images.end(),
                                            [&](const AttachedImage& image) { return image.device == readOnlyDevice; });
    ASSERT_NE(readOnlyImage, images.end());
    // Ties the result to the folder the fixture mounted, independently of what findmnt printed.
    EXPECT_EQ(readOnlyImage->mountPoint, point);
}

}  // namespace
}  // namespace tessarine::testing

namespace tessarine::testing {
namespace {

// A disk listing that fails with `error`, or the platform's listing.
NativeDiskListing diskListing(int error = 0) {
    // With the default error of 0 this asks the real host for its whole disks.
    return [error]() -> QCoro::Task<std::vector<DiskFacts>> {
        if (error) throw std::system_error(error, std::generic_category(), "cannot list");
        co_return wholeDisks();
    };
}

// Runs any query and keeps only its outcome, in the same scheme as infoOf: 0, the PlatformError's
// code, or -1 for another exception. The task's value is dropped.
template <class T>
int queryError(QCoro::Task<T> task) {
    const std::exception_ptr failure = outcomeOf(std::move(task));
    if (!failure) return 0;
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformError& platform) {
        return platform.errorCode();
    } catch (...) {
        return -1;
    }
}

TEST(NativeDiskQueries, AFailedListingOrDescriptionIsEIO) {
    const NativeTVCImage image{"/dev/loop3", StorageURL::fileURL("/m/disk.raw"), {}, {}, {}};
    // ENOENT must turn into EIO here too, so a failed listing is not mistaken for a missing image.
    for (int error : {ENOENT, EIO}) EXPECT_EQ(queryError(imageVolumeCandidates(diskListing(error), image, false)), EIO);
    const NativeDiskInfo failing = [](std::string) -> QCoro::Task<std::optional<DiskFacts>> {
        throw std::system_error(EBUSY, std::generic_category(), "busy");
        // Not reached, but a co_return is what makes this lambda a coroutine. Without it the
        // exception would leave the call itself instead of being stored in the task.
        co_return std::nullopt;
    };
    const NativeDiskInfo missing = [](std::string) -> QCoro::Task<std::optional<DiskFacts>> { co_return std::nullopt; };
    // The thrown EBUSY and the empty answer of the next check end alike: a disk without a
    // description is an error, not an empty result.
    EXPECT_EQ(queryError(describeDisk(failing, "/dev/loop3")), EIO);
    EXPECT_EQ(queryError(describeDisk(missing, "/dev/loop3")), EIO);
}

TEST(NativeDiskQueriesOnLoopDevices, ListsOnlyTheImagesVolumesAndDescribesTheSourceImage) {
    if (const std::string reason = HandlerAttachedImages::skipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HandlerAttachedImages fixture;
    const std::string first = fixture.makeImage("first.img");
    // The size matters further down, where 9 << 20 (9437184 bytes) is the expected length of this
    // image.
    const std::string second = fixture.makeImage("second.img", "9M");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string firstDevice = fixture.attachWith([&] { return attachThroughHandler(first, true); });
    const std::string secondDevice = fixture.attachWith([&] { return attachThroughHandler(second, false); });
    ASSERT_FALSE(firstDevice.empty());
    ASSERT_FALSE(secondDevice.empty());

    std::vector<std::string> volumes;
    // Named for the same reason as in infoOf: the coroutine uses the captured variables through
    // the lambda object while queryError runs it.
    auto listing = [&]() -> QCoro::Task<void> {
        const NativeTVCImage image{firstDevice, StorageURL::fileURL(first), {}, {}, {}};
        QCoro::Task<std::vector<std::string>> listed = imageVolumeCandidates(diskListing(), image, false);
        volumes = co_await std::move(listed);
    };
    ASSERT_EQ(queryError(listing()), 0);
    // An empty list would pass the loop below without checking anything.
    ASSERT_FALSE(volumes.empty());
    for (const std::string& volume : volumes) {
        // The five characters of "/dev/" are cut off, so the check holds whether a volume is given
        // by name or by path.
        EXPECT_NE(volume.find(firstDevice.substr(5)), std::string::npos) << volume;
        EXPECT_EQ(volume.find(secondDevice.substr(5)), std::string::npos) << volume;
    }

    // The facts describe the whole, unmounted image as the transport check wants it.
    const std::optional<DiskFacts> info = diskFacts(secondDevice);
    ASSERT_TRUE(info);
    // The same facts pass with the true size of 9 MiB and are refused when 8 MiB is expected, so
    // the length is really compared.
    EXPECT_NO_THROW(TVCNativeDiskInventory::validateSourceImage(*info, secondDevice, 9 << 20, true));
    EXPECT_THROW(TVCNativeDiskInventory::validateSourceImage(*info, secondDevice, 8 << 20, true), PlatformError);
    // An unknown device gives no facts and does not throw.
    EXPECT_FALSE(diskFacts("/dev/loop99999999"));
}

}  // namespace
}  // namespace tessarine::testing
