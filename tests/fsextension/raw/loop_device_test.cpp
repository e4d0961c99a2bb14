// The block resource over real loop devices (root): its geometry and
// writability, transfers that another process reads back from the device,
// and a device that must not change under an open resource.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "base/errors/platform_error.h"
#include "fsextension/raw/block_device_opening.h"
#include "fsextension/raw/tvc_metadata_block_source.h"
#include "platform/fskit/block_resource.h"
#include "platform/fskit/host.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"

namespace {

using tessarine::fsextension::BlockDeviceMetadataResource;
using tessarine::fsextension::TVCMetadataBlockSource;
using tessarine::fskit::LinuxBlockDeviceResource;
using tessarine::testing::runProgram;
using tessarine::testing::TemporaryFolder;

// The pattern is taken modulo 256. Without the shift it would repeat every 256 bytes; adding the 4
// KiB block number makes every block of a 1 MiB image differ, so data from a wrong block shows up.
// Offset 8192 with seed 4 gives 0 + 4 + 2 = 6, and seed 5 gives 7 there, so two images differ at
// every offset.
uint8_t imageByte(uint64_t offset, uint8_t seed) { return uint8_t(offset * 31 + seed + (offset >> 12)); }

void writeImage(const std::string& path, uint64_t bytes, uint8_t seed) {
    std::vector<char> contents(bytes);
    for (uint64_t i = 0; i < bytes; ++i) contents[i] = char(imageByte(i, seed));
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed at its full length before losetup sees it.
    std::ofstream(path, std::ios::binary).write(contents.data(), std::streamsize(bytes));
}

// A file that can't be opened yields an empty vector, so callers notice it as a size or content
// mismatch.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A loop device over an image file, attached by losetup and detached on
// every path (a device still held open detaches at its last close).
class AttachedLoop {
public:
    // Doesn't throw when losetup fails: device_ stays empty, and tests must check device() before
    // using the loop. On success losetup prints the path of the free device it picked, and the
    // text before the first newline is kept.
    AttachedLoop(const std::string& image, bool readOnly) {
        std::vector<std::string> command = {"losetup", "-f", "--show"};
        if (readOnly) command.push_back("-r");
        command.push_back(image);
        std::string out;
        if (runProgram(command, &out) != 0) return;
        device_ = out.substr(0, out.find('\n'));
    }
    ~AttachedLoop() { detach(); }
    // A second owner of the same name would detach it twice, and by then the name could belong to
    // another loop.
    AttachedLoop(const AttachedLoop&) = delete;
    AttachedLoop& operator=(const AttachedLoop&) = delete;

    // Forgets the name just when losetup succeeds. After an explicit detach the destructor
    // therefore has nothing left to do, while a failed one is tried again there. An empty name
    // counts as detached.
    bool detach() {
        if (device_.empty()) return true;
        const bool done = runProgram({"losetup", "-d", device_}) == 0;
        if (done) device_.clear();
        return done;
    }
    const std::string& device() const { return device_; }
    // Takes what follows the last slash, so "/dev/loop7" becomes "loop7", the form that bsdName()
    // is compared with.
    std::string name() const { return device_.substr(device_.find_last_of('/') + 1); }

private:
    std::string device_;
};

// An empty result means the test can run. Each test asks this before it creates files or devices.
std::string loopSkipReason() {
    if (geteuid() != 0) return "needs root to attach loop devices";
    if (access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    for (const char* tool : {"losetup", "dd"})
        if (!tessarine::testing::programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// Turns a thrown tessarine::Error into its code so that tests can compare it with errno values. 0
// means that nothing was thrown; exceptions of other types pass through and fail the test.
int posixCodeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const tessarine::Error& error) {
        return error.errorCode();
    }
    return 0;
}

// Opens one writable and one read-only loop in both modes, then checks the extension's own opening
// and a plain file as the contrasting cases.
TEST(LinuxBlockDeviceResource, ReportsTheLoopDevicesGeometryAndWritability) {
    if (auto reason = loopSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    writeImage(folder.file("a.img"), 1 << 20, 1);
    writeImage(folder.file("b.img"), 1 << 20, 2);
    AttachedLoop writableLoop(folder.file("a.img"), false);
    AttachedLoop readOnlyLoop(folder.file("b.img"), true);
    ASSERT_FALSE(writableLoop.device().empty() || readOnlyLoop.device().empty());
    struct Case {
        // A reference, because AttachedLoop can't be copied; the loops must outlive the table.
        const AttachedLoop& loop;
        bool askWritable;
        int code;  // 0: opens
        bool writable;
    };
    const Case cases[] = {
        {writableLoop, true, 0, true},
        {writableLoop, false, 0, false},
        {readOnlyLoop, false, 0, false},
        {readOnlyLoop, true, 0, false},  // opened for writing, but the device is read-only
    };
    for (const auto& c : cases) {
        auto resource = LinuxBlockDeviceResource::open(c.loop.device(), c.askWritable);
        // Asking to write to a read-only device may end in two ways: refusal with EROFS, or a
        // resource that reports itself as not writable. This accepts the first and the checks
        // below cover the second. Any other error still fails the test.
        if (!resource.ok() && c.code == 0 && !c.writable && resource.error().code == EROFS)
            continue;  // refused at open
        ASSERT_TRUE(resource.ok()) << c.loop.device() << ": " << resource.error().message;
        const auto& device = *resource.value();
        EXPECT_EQ(device.bsdName(), c.loop.name());
        EXPECT_EQ(device.blockSize(), 512u);
        // The image has 1 << 20 bytes, and 1048576 / 512 = 2048.
        EXPECT_EQ(device.blockCount(), 2048u);
        // The physical size depends on what lies under the image file, so just a lower bound is
        // certain.
        EXPECT_GE(device.physicalBlockSize(), 512u);
        EXPECT_EQ(device.isWritable(), c.writable);
        EXPECT_FALSE(device.isRevoked());
    }
    // This edition opens storages read-only: the extension's opening never writes.
    auto gated = tessarine::fsextension::openBlockDeviceResource(writableLoop.device(), true);
    ASSERT_TRUE(gated.ok());
    // The loop is writable and write access was requested, yet the result must not be writable;
    // the first row of the table shows that the device itself would have allowed it.
    EXPECT_FALSE(gated.value()->isWritable());
    // A regular file is no block device.
    auto file = LinuxBlockDeviceResource::open(folder.file("a.img"), false);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().code, ENOTBLK);
}

// Writes through the source, then compares the whole device, as read by dd, with the expected
// pattern. Checking every byte also catches damage next to the written ranges.
TEST(LinuxBlockDeviceResource, BytesWrittenThroughTheSourceReadBackFromTheDevice) {
    if (auto reason = loopSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    writeImage(folder.file("a.img"), 1 << 20, 3);
    AttachedLoop loop(folder.file("a.img"), false);
    ASSERT_FALSE(loop.device().empty());
    auto opened = LinuxBlockDeviceResource::open(loop.device(), true);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    {
        TVCMetadataBlockSource source(std::make_shared<BlockDeviceMetadataResource>(opened.value()), 1 << 20, true);
        // Neither range is aligned to sectors. 100 bytes at 4000 end at 4100 and touch sectors 7
        // and 8; 5000 bytes at 70000 end at 75000 and touch sectors 136 to 146. The untouched
        // parts of those sectors must survive.
        const std::vector<uint8_t> first(100, 0xA1), second(5000, 0xB2);
        EXPECT_EQ(source.write(first.data(), first.size(), 4000), first.size());
        // Placed between the two writes so that one happens before the bootstrap is finished and
        // one after it.
        source.finishBootstrap();
        EXPECT_EQ(source.write(second.data(), second.size(), 70000), second.size());
        // Must come before dd, which reads the device and knows nothing of what the source might
        // still hold.
        source.synchronize();
        std::vector<uint8_t> back(5000);
        // This shows just the source's own view of the data; the dd copy below is the independent
        // check.
        EXPECT_EQ(source.read(back.data(), back.size(), 70000), back.size());
        EXPECT_EQ(back, second);
    }
    const std::string copy = folder.file("copy.img");
    // Direct reads go around the page cache of the loop device, and they need aligned blocks: 16
    // blocks of 65536 bytes cover the image.
    ASSERT_EQ(runProgram({"dd", "if=" + loop.device(), "of=" + copy, "bs=65536", "iflag=direct", "status=none"}), 0);
    auto bytes = fileBytes(copy);
    ASSERT_EQ(bytes.size(), size_t(1) << 20);
    for (uint64_t i = 0; i < bytes.size(); ++i) {
        const bool inFirst = i >= 4000 && i < 4100;
        const bool inSecond = i >= 70000 && i < 75000;
        // Outside the two written ranges the byte must still be the one that writeImage put there
        // with seed 3.
        const uint8_t expected = inFirst ? 0xA1 : inSecond ? 0xB2 : imageByte(i, 3);
        ASSERT_EQ(bytes[i], expected) << "offset " << i;
    }
    // The source's scope has ended, so replacing the result drops the reference this test still
    // holds.
    opened = tessarine::fskit::FSError::posix(ESHUTDOWN);  // closes the device before the image is read
    EXPECT_EQ(fileBytes(folder.file("a.img")), bytes);
}

// Detaches the loop while a resource is open and expects the old image to stay readable under that
// name.
TEST(LinuxBlockDeviceResource, AnOpenResourceKeepsItsDeviceBound) {
    if (auto reason = loopSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    writeImage(folder.file("a.img"), 1 << 20, 4);
    writeImage(folder.file("b.img"), 1 << 20, 5);
    AttachedLoop loop(folder.file("a.img"), true);
    ASSERT_FALSE(loop.device().empty());
    // A copy, because detach() clears the name held by the loop object.
    const std::string device = loop.device();
    auto opened = LinuxBlockDeviceResource::open(device, false);
    ASSERT_TRUE(opened.ok());
    TVCMetadataBlockSource source(std::make_shared<BlockDeviceMetadataResource>(opened.value()), 1 << 20, false);
    // The detach waits for the last close, so no other image gets this name meanwhile.
    ASSERT_TRUE(loop.detach());
    // The name is still bound to a.img, so attaching b.img to it must fail.
    EXPECT_NE(runProgram({"losetup", "-r", device, folder.file("b.img")}), 0);
    std::vector<uint8_t> bytes(16);
    EXPECT_EQ(source.read(bytes.data(), bytes.size(), 8192), bytes.size());
    // Seed 4 gives 6 at offset 8192; b.img with seed 5 would give 7, so this tells which image
    // answered.
    EXPECT_EQ(bytes[0], imageByte(8192, 4));
    EXPECT_NO_THROW(source.verify());
}

// Opens a device through a private node, then replaces the node with one for another device. The
// open descriptor would still reach the first device, so the error must come from noticing that
// the path has changed.
TEST(LinuxBlockDeviceResource, ANodeThatNamesAnotherDeviceRevokesTheResource) {
    if (auto reason = loopSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    writeImage(folder.file("a.img"), 1 << 20, 6);
    writeImage(folder.file("b.img"), 1 << 20, 7);
    AttachedLoop first(folder.file("a.img"), true);
    AttachedLoop second(folder.file("b.img"), true);
    ASSERT_FALSE(first.device().empty() || second.device().empty());
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(first.device().c_str(), &a), 0);
    ASSERT_EQ(stat(second.device().c_str(), &b), 0);
    const std::string node = folder.file("disk");
    // st_rdev is the number of the device that a node stands for, unlike st_dev, which is the file
    // system holding the node.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, a.st_rdev), 0);
    auto opened = LinuxBlockDeviceResource::open(node, false);
    ASSERT_TRUE(opened.ok());
    // The name comes from the path that was opened, not from the loop device behind it.
    EXPECT_EQ(opened.value()->bsdName(), "disk");
    TVCMetadataBlockSource source(std::make_shared<BlockDeviceMetadataResource>(opened.value()), 1 << 20, false);
    std::vector<uint8_t> bytes(16);
    // Shows that reading works before the swap, so the later ENXIO can't have an earlier cause.
    EXPECT_EQ(source.read(bytes.data(), bytes.size(), 0), bytes.size());
    // mknod refuses an existing path with EEXIST, so the old node has to go first.
    ASSERT_EQ(unlink(node.c_str()), 0);
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, b.st_rdev), 0);
    EXPECT_EQ(posixCodeOf([&] { source.read(bytes.data(), bytes.size(), 0); }), ENXIO);
    EXPECT_TRUE(opened.value()->isRevoked());
    EXPECT_EQ(posixCodeOf([&] { source.verify(); }), ENXIO);
}

// Keeps the resource the host hands to a probe.
class ResourceKeepingFileSystem final : public tessarine::fskit::UnaryFileSystem {
public:
    void probeResource(const tessarine::fskit::ResourceRef& resource,
                       tessarine::fskit::Reply<tessarine::fskit::ProbeResult> reply) override {
        // Holding the reference keeps the resource alive for the test after the host has finished
        // its probe.
        seen = resource;
        reply(tessarine::fskit::ProbeResult::notRecognized());
    }
    void loadResource(const tessarine::fskit::ResourceRef&, const tessarine::fskit::TaskOptions&,
                      tessarine::fskit::Reply<tessarine::fskit::VolumeRef> reply) override {
        reply.fail(ENODEV);
    }
    void unloadResource(const tessarine::fskit::ResourceRef&, const tessarine::fskit::TaskOptions&,
                        tessarine::fskit::Reply<> reply) override {
        reply();
    }
    tessarine::fskit::Result<std::shared_ptr<tessarine::fskit::Progress>> startCheck(
        const tessarine::fskit::TaskRef&, const tessarine::fskit::TaskOptions&) override {
        return tessarine::fskit::FSError::posix(ENOTSUP);
    }
    tessarine::fskit::Result<std::shared_ptr<tessarine::fskit::Progress>> startFormat(
        const tessarine::fskit::TaskRef&, const tessarine::fskit::TaskOptions&) override {
        return tessarine::fskit::FSError::posix(ENOTSUP);
    }
    tessarine::fskit::ResourceRef seen;
};

// Runs a probe through the in-process host and inspects the resource that the file system was
// given.
TEST(LinuxBlockDeviceResource, IsWhatTheHostHandsOverForABlockDevice) {
    if (auto reason = loopSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    writeImage(folder.file("a.img"), 1 << 20, 8);
    AttachedLoop loop(folder.file("a.img"), true);
    ASSERT_FALSE(loop.device().empty());
    auto fileSystem = std::make_shared<ResourceKeepingFileSystem>();
    tessarine::fskit::HostEnvironment environment;
    // Hands out the same object that the test holds, so that its seen field can be read after
    // runHost returns.
    environment.makeFileSystem = [fileSystem] { return fileSystem; };
    environment.ownsProcess = false;
    environment.printLine = [](const std::string&) {};
    tessarine::fskit::runHost({"probe", loop.device()}, environment);
    // The cast yields null if the probe got no resource or one of another type, and the assertion
    // below stops the test before it is used.
    auto device = std::dynamic_pointer_cast<LinuxBlockDeviceResource>(fileSystem->seen);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->typeName(), "FSBlockDeviceResource");
    EXPECT_EQ(device->bsdName(), loop.name());
    EXPECT_EQ(device->blockCount(), 2048u);
    EXPECT_FALSE(device->isWritable());
    fileSystem->seen.reset();
}

}  // namespace
