// Block-service mounts of real loop devices: kernel and FUSE-driver mounts
// read back, the medium checks, time-outs, cancellation and refusals.

#include "platform/disks/block_service_mount.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "platform/disks/disk_inventory_adapter.h"
#include "platform/files/mount_root.h"
#include "platform/files/volume_facts.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"

namespace {

namespace blockMount = tessarine::TVCBlockServiceMount;
using tessarine::testing::programExists;
using tessarine::testing::runProgram;

// Returns the first reason found, or an empty string when the test can run. Callers must ask
// before they build an AttachedImage.
std::string blockMountSkipReason() {
    if (::geteuid() != 0) return "needs root to attach and mount loop devices";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    for (const char* tool : {"losetup", "mkfs.ext4", "mkfs.exfat", "mkntfs", "mkfs.fat", "truncate"})
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// The error a call threw: domain, code and attached text.
struct Thrown {
    std::string domain;
    int code = 0;
    std::optional<std::string> text;
};

// A call that returns normally gives an empty domain and code 0, which matches none of the
// expected errors, so a missing throw fails the comparison. PlatformError is caught first because
// its branch alone records the text. Other exception types pass through and fail the test.
template <class Call>
Thrown thrownBy(Call&& call) {
    try {
        call();
    } catch (const tessarine::PlatformError& error) {
        return {error.errorDomain(), error.errorCode(), error.localizedDescription()};
    } catch (const tessarine::Error& error) {
        return {error.errorDomain(), error.errorCode(), std::nullopt};
    }
    return {};
}

// Reads the live mount table on each call, so a result is a snapshot. Lines that do not parse are
// skipped.
std::vector<tessarine::MountEntry> mountsBelow(const std::string& root) {
    std::vector<tessarine::MountEntry> found;
    std::ifstream mountInfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountInfo, line))
        if (auto entry = tessarine::parseMountInfoLine(line); entry && tessarine::liesBelow(entry->mountPoint, root))
            found.push_back(*entry);
    return found;
}

// A mount root of the test's own; whatever is still mounted below it is
// detached before it is removed.
class ScratchMountRoot {
public:
    // Only the path is set here; the folder is not created. The space in the name is deliberate
    // work for the reader of the mount table, where the kernel writes it as \040.
    ScratchMountRoot() { mounters.mountRoot = folder_.file("mount root"); }
    // This body runs before folder_ is destroyed, so the mounts are gone by the time the folder is
    // deleted. It looks below the whole folder, not just the mount root, which also covers a mount
    // left by AttachedImage::fill. MNT_DETACH works on busy mounts too.
    ~ScratchMountRoot() {
        for (const auto& entry : mountsBelow(folder_.path())) ::umount2(entry.mountPoint.c_str(), MNT_DETACH);
    }
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::vector<tessarine::MountEntry> mounts() const { return mountsBelow(mounters.mountRoot); }

    // Public so that a test can swap a driver path or set the mounted hook before it calls mount.
    blockMount::Mounters mounters;

private:
    tessarine::testing::TemporaryFolder folder_;
};

// An image file with a file system, attached by losetup; detached in the
// destructor. Kinds: "ext4" and "ntfs" and "exfat" carry hello.txt, "vfat"
// is empty.
class AttachedImage {
public:
    // Each step that fails returns early and leaves device_ empty, which ready() reports; tests
    // must check it first. Kind and label form the file name, so "ext4" with "first" gives
    // ext4-first.img, and two images in one scratch folder need different labels.
    AttachedImage(const ScratchMountRoot& scratch, const std::string& kind, const std::string& label,
                  bool readOnly = true)
        : image_(scratch.file(kind + "-" + label + ".img")) {
        const std::string content = scratch.file(label + "-content");
        std::filesystem::create_directories(content);
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a tool copies it.
        std::ofstream(content + "/hello.txt") << "hello from " << kind;
        // APFS refuses small containers; the image stays sparse.
        if (runProgram({"truncate", "-s", kind == "apfs" ? "600M" : "32M", image_}) != 0) return;
        // Stays false for an unknown kind as well. ext4 takes its content while it is being made,
        // whereas exfat and ntfs have to be mounted once by fill().
        bool made = false;
        if (kind == "ext4")
            made = runProgram({"mkfs.ext4", "-q", "-L", label, "-d", content, image_}) == 0;
        else if (kind == "exfat")
            made = runProgram({"mkfs.exfat", "-L", label, image_}) == 0 && fill(image_, content, "mount.exfat-fuse");
        else if (kind == "ntfs")
            made = runProgram({"mkntfs", "-Q", "-F", "-L", label, image_}) == 0 && fill(image_, content, "ntfs-3g");
        else if (kind == "vfat")
            made = runProgram({"mkfs.fat", "-n", label, image_}) == 0;
        else if (kind == "apfs")
            made = runProgram({"mkapfs", "-L", label, image_}) == 0;
        if (!made) return;
        // Attached last, after fill() has let go of its own loop device.
        device_ = attach(readOnly);
    }
    ~AttachedImage() { tessarine::testing::detachLoopServing(device_, image_); }
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    bool ready() const { return !device_.empty(); }
    const std::string& device() const { return device_; }
    const std::string& image() const { return image_; }

    // Gives the device another backing file of the same size while it stays
    // attached (and mounted): a new medium under the same name.
    bool changeMedium(const std::string& other) const {
        // The kernel accepts LOOP_CHANGE_FD only for a read-only loop device and a file of the
        // same size, which is why images attach read-only by default and are equally large. It
        // keeps its own reference to the new file, so both descriptors can be closed at once.
        const int loop = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
        const int file = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
        const bool changed = loop >= 0 && file >= 0 && ::ioctl(loop, LOOP_CHANGE_FD, file) == 0;
        if (file >= 0) ::close(file);
        if (loop >= 0) ::close(loop);
        return changed;
    }

    // Detaches the device and attaches `other` under the same name. Tests
    // running beside this one may take the free name in between: then it is
    // not this fixture's any more (lostName()), and nothing detaches it later.
    bool reattach(const std::string& other) {
        // If this detach fails nothing has changed, and device_ keeps its name.
        if (runProgram({"losetup", "-d", device_}) != 0) return false;
        // A detached node is freed only once its last opener (a probe of
        // another test, under load) has closed it: until then it is busy.
        for (int attempt = 0; attempt < 50; ++attempt) {
            // Attached read-only again, so that changeMedium() still works afterwards. The loop
            // tries for about 50 * 100 ms = 5 s.
            if (runProgram({"losetup", "-r", device_, other}) == 0) return true;
            if (tessarine::testing::loopServes(device_, other)) return true;
            // The name has a backing file that is neither the new one, ruled out above, nor the
            // old one: another process has it. While it still serves the old image the detach is
            // only pending, and the loop goes on.
            if (runProgram({"losetup", device_}) == 0 && !tessarine::testing::loopServes(device_, image_)) {
                lostName_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Reached when the name is lost and when the attempts run out. With an empty name the
        // destructor has no device left to detach.
        device_.clear();
        return false;
    }
    bool lostName() const { return lostName_; }

private:
    // Copies the content into the image through the FUSE driver, on a loop
    // device of its own (exfat-fuse mounts only block devices).
    static bool fill(const std::string& image, const std::string& content, const char* driver) {
        // The mount point lies beside the image and so inside the scratch folder, whose destructor
        // detaches it if the umount below fails.
        const std::string point = image + ".fill";
        std::filesystem::create_directories(point);
        std::string device;
        if (runProgram({"losetup", "-f", "--show", image}, &device) != 0) return false;
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        bool copied = false;
        // The order matters: copy, unmount, then detach. Unmounting makes the driver write its
        // data out, and a loop device cannot be freed while it is mounted.
        if (runProgram({driver, device, point}) == 0) {
            copied = runProgram({"cp", content + "/hello.txt", point + "/hello.txt"}) == 0;
            runProgram({"umount", point});
        }
        runProgram({"losetup", "-d", device});
        ::rmdir(point.c_str());
        return copied;
    }

    std::string attach(bool readOnly) const {
        std::string device;
        std::vector<std::string> command = {"losetup", "-f", "--show", image_};
        // Inserted after the program name, which gives "losetup -r -f --show" and the image.
        if (readOnly) command.insert(command.begin() + 1, "-r");
        if (runProgram(command, &device) != 0) return {};
        while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
        return device;
    }

    std::string image_, device_;
    bool lostName_ = false;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Dropping the five characters of "/dev/" turns /dev/loop3 into /sys/block/loop3/diskseq. This
// works for whole devices only, as partitions have no entry of their own in /sys/block. A file
// that cannot be read gives an empty string.
std::string sysfsDiskSequence(const std::string& device) {
    std::string value;
    std::ifstream(std::string("/sys/block/") + device.substr(5) + "/diskseq") >> value;
    return value;
}

// Needs neither root nor a loop device, since each call has to fail on its arguments alone. The 7
// is just a number other than zero, so that a bad path is the only thing wrong.
TEST(BlockServiceMount, RefusalsBeforeAnythingHappens) {
    ScratchMountRoot scratch;
    // Domain and code are compared as one string; EINVAL is 22 on Linux.
    const auto never = [](const Thrown& thrown) { return thrown.domain + " " + std::to_string(thrown.code); };
    // Paths and numbers.
    for (const char* device : {"/dev/loop0p1", "/dev/sda", "/dev/loop", "loop0", "/dev/loop0/"})
        EXPECT_EQ(never(thrownBy([&] { blockMount::mount(device, 7, true, 60, {}, scratch.mounters); })),
                  "NSPOSIXErrorDomain 22")
            << device;
    // The path /dev/loop0p1, refused by mount above, is left out here; it appears below with the
    // number 0 instead.
    for (const char* device : {"/dev/sda1", "/dev/loop0p", "/dev/loop0s1"}) {
        EXPECT_EQ(thrownBy([&] { blockMount::unmount(device, 7, 30, {}, scratch.mounters); }).code, EINVAL) << device;
        EXPECT_EQ(thrownBy([&] { blockMount::registryEntryID(device); }).code, EINVAL) << device;
    }
    EXPECT_EQ(thrownBy([&] { blockMount::mount("/dev/loop0", 0, true, 60, {}, scratch.mounters); }).code, EINVAL);
    EXPECT_EQ(thrownBy([&] { blockMount::unmount("/dev/loop0p1", 0, 30, {}, scratch.mounters); }).code, EINVAL);
    // Time-outs.
    for (double timeout : {300.5, 0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(thrownBy([&] { blockMount::mount("/dev/loop0", 7, true, timeout, {}, scratch.mounters); }).code,
                  EINVAL)
            << timeout;
        EXPECT_EQ(thrownBy([&] { blockMount::unmount("/dev/loop0", 7, timeout, {}, scratch.mounters); }).code, EINVAL)
            << timeout;
    }
    // The mount root was not even created, so the refusals came before any preparation.
    EXPECT_FALSE(std::filesystem::exists(scratch.mounters.mountRoot));
}

TEST(BlockServiceMount, PerformGivesUpAndUndoesALateSuccess) {
    // The worker succeeds only once the time-out has been given; its success
    // is undone and the caller sees ETIMEDOUT.
    bool undone = false;
    // The worker loops until its abort token is set, so it can only return after the 0.05 s are
    // over. The function it returns is the undo step, and it must have run by the time perform
    // throws, because the flag is read right afterwards.
    EXPECT_EQ(thrownBy([&] {
                  blockMount::perform(0.05, {}, [&](std::stop_token abort) {
                      while (!abort.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      return std::function<void()>([&] { undone = true; });
                  });
              }).code,
              ETIMEDOUT);
    EXPECT_TRUE(undone);
    // Cancelled before it starts: nothing runs.
    std::stop_source stop;
    // The token is already stopped when perform gets it. The empty token used elsewhere can never
    // be stopped and means no cancellation.
    stop.request_stop();
    bool started = false;
    EXPECT_EQ(thrownBy([&] {
                  blockMount::perform(300, stop.get_token(), [&](std::stop_token) {
                      started = true;
                      return std::function<void()>();
                  });
              }).domain,
              tessarine::CancellationError().errorDomain());
    EXPECT_FALSE(started);
    // The worker's own failure passes through.
    EXPECT_EQ(thrownBy([&] {
                  // The return type is spelled out because a body that only throws would be
                  // deduced as void.
                  blockMount::perform(300, {}, [](std::stop_token) -> std::function<void()> {
                      throw tessarine::PlatformError::posix(EXDEV);
                  });
              }).code,
              EXDEV);
}

TEST(BlockServiceMount, KernelAndDriverMountsReadBack) {
    if (auto reason = blockMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Case {
        const char* kind;
        const char* type;  // in the mount table
    };
    // The kernel lists a FUSE mount over a block device as fuseblk, so exfat and ntfs show that
    // type and not their own.
    for (const Case& c : {Case{"ext4", "ext4"}, Case{"exfat", "fuseblk"}, Case{"ntfs", "fuseblk"}}) {
        SCOPED_TRACE(c.kind);
        ScratchMountRoot scratch;
        // The label has a space and becomes the name of the mount folder, so "ext4 Vol" has to
        // come back from the mount table unescaped.
        AttachedImage image(scratch, c.kind, std::string(c.kind) + " Vol");
        ASSERT_TRUE(image.ready());
        const uint64_t id = blockMount::registryEntryID(image.device());
        // The number is the kernel's disk sequence, which is new for each medium. It therefore
        // tells two attachments under one name apart.
        EXPECT_EQ(std::to_string(id), sysfsDiskSequence(image.device()));
        blockMount::mount(image.device(), id, true, 60, {}, scratch.mounters);
        const auto mounts = scratch.mounts();
        ASSERT_EQ(mounts.size(), 1u);
        const auto& entry = mounts.front();
        EXPECT_EQ(entry.mountPoint, scratch.mounters.mountRoot + "/" + c.kind + " Vol");
        EXPECT_EQ(entry.fileSystemType, c.type);
        EXPECT_TRUE(entry.readOnly());
        for (const char* option : {"noexec", "nosuid", "nodev"}) EXPECT_TRUE(entry.hasMountOption(option)) << option;
        EXPECT_EQ(readFile(entry.mountPoint + "/hello.txt"), std::string("hello from ") + c.kind);
        // The inventory sees the mount.
        EXPECT_EQ(tessarine::diskFacts(image.device())->mountPoint, entry.mountPoint);

        // Unmounting has to remove the folder that mount created, not just the mount itself.
        blockMount::unmount(image.device(), id, 30, {}, scratch.mounters);
        EXPECT_TRUE(scratch.mounts().empty());
        EXPECT_FALSE(std::filesystem::exists(entry.mountPoint));
        // The device is still attached and the number still fits, so ENOENT here means that
        // nothing is mounted.
        EXPECT_EQ(thrownBy([&] { blockMount::unmount(image.device(), id, 30, {}, scratch.mounters); }).code, ENOENT);
    }
}

TEST(BlockServiceMount, UnsupportedTypeIsRefusedWithItsText) {
    if (auto reason = blockMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ScratchMountRoot scratch;
    // No file exists at this path, so FAT has no driver whatever the machine has installed.
    scratch.mounters.fusefat = scratch.file("no fusefat");
    AttachedImage image(scratch, "vfat", "FATVOL");
    ASSERT_TRUE(image.ready());
    const Thrown thrown = thrownBy([&] {
        blockMount::mount(image.device(), blockMount::registryEntryID(image.device()), true, 60, {}, scratch.mounters);
    });
    EXPECT_EQ(thrown.domain, blockMount::kErrorDomain);
    EXPECT_EQ(thrown.code, ENODEV);
    // The message calls the type msdos although the image was made as vfat.
    EXPECT_EQ(thrown.text, "msdos volumes cannot be mounted on this system");
    EXPECT_TRUE(scratch.mounts().empty());

    // mkapfs is not among the tools of blockMountSkipReason(), so without it this test fails at
    // the assertion below and is not skipped.
    AttachedImage apfs(scratch, "apfs", "APFSVOL");
    ASSERT_TRUE(apfs.ready()) << "mkapfs (apfsprogs) made no image";
    const Thrown refused = thrownBy([&] {
        blockMount::mount(apfs.device(), blockMount::registryEntryID(apfs.device()), true, 60, {}, scratch.mounters);
    });
    EXPECT_EQ(refused.code, ENODEV);
    EXPECT_EQ(refused.text, "apfs volumes cannot be mounted on this system");
    EXPECT_TRUE(scratch.mounts().empty());
}

TEST(BlockServiceMount, AnotherMediumUnderTheSameNameIsRefused) {
    if (auto reason = blockMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ScratchMountRoot scratch;
    AttachedImage image(scratch, "ext4", "first");
    // A second file system to attach under the first one's name. It has the same 32M size, which
    // the later changeMedium() depends on.
    AttachedImage spare(scratch, "ext4", "second");
    ASSERT_TRUE(image.ready() && spare.ready());

    // Changed before the request is prepared: a plain ESTALE.
    const uint64_t before = blockMount::registryEntryID(image.device());
    // Copied because reattach() clears the device name when it fails, and the message below still
    // needs it.
    const std::string name = image.device();
    if (!image.reattach(spare.image())) {
        if (image.lostName()) GTEST_SKIP() << "the name was taken by another attachment meanwhile";
        FAIL() << "could not attach " << spare.image() << " under " << name;
    }
    const Thrown prepared =
        thrownBy([&] { blockMount::mount(image.device(), before, true, 60, {}, scratch.mounters); });
    // The domain shows which check refused: the plain POSIX one before the mount starts,
    // kErrorDomain with a text when the medium changes during it.
    EXPECT_EQ(prepared.domain, tessarine::kPOSIXErrorDomain);
    EXPECT_EQ(prepared.code, ESTALE);
    EXPECT_EQ(thrownBy([&] { blockMount::unmount(image.device(), before, 30, {}, scratch.mounters); }).code, ESTALE);

    // Changed while it mounts: the mount is taken away again.
    const uint64_t current = blockMount::registryEntryID(image.device());
    // Same name, new number: without this difference the calls above could not have noticed the
    // exchange.
    EXPECT_NE(current, before);
    // The device serves the spare's file by now, so giving it the image's own file is a real
    // change. It also restores the file that the destructor passes to detachLoopServing.
    scratch.mounters.mounted = [&](const std::string&) { ASSERT_TRUE(image.changeMedium(image.image())); };
    const Thrown approved =
        thrownBy([&] { blockMount::mount(image.device(), current, true, 60, {}, scratch.mounters); });
    EXPECT_EQ(approved.domain, blockMount::kErrorDomain);
    EXPECT_EQ(approved.code, ESTALE);
    EXPECT_EQ(approved.text, blockMount::kMediaChangedDescription);
    EXPECT_TRUE(scratch.mounts().empty());
    // The mount root itself stays, but the volume's folder in it must be gone.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.mounters.mountRoot));
}

TEST(BlockServiceMount, BusyUnmountIsRefusedWithoutText) {
    if (auto reason = blockMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ScratchMountRoot scratch;
    AttachedImage image(scratch, "ext4", "busy");
    ASSERT_TRUE(image.ready());
    const uint64_t id = blockMount::registryEntryID(image.device());
    blockMount::mount(image.device(), id, true, 60, {}, scratch.mounters);
    ASSERT_EQ(scratch.mounts().size(), 1u);
    {
        // An open file on the volume makes the kernel answer EBUSY to a normal unmount.
        const int held = ::open((scratch.mounts().front().mountPoint + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const Thrown busy = thrownBy([&] { blockMount::unmount(image.device(), id, 30, {}, scratch.mounters); });
        ::close(held);
        EXPECT_EQ(busy.domain, blockMount::kErrorDomain);
        EXPECT_EQ(busy.code, EBUSY);
        // Without a text, unlike the refusals for a type or a changed medium, which carry one.
        EXPECT_EQ(busy.text, std::nullopt);
    }
    // The refused unmount left the mount alone, and the same call succeeds once the file is
    // closed.
    EXPECT_EQ(scratch.mounts().size(), 1u);
    blockMount::unmount(image.device(), id, 30, {}, scratch.mounters);
    EXPECT_TRUE(scratch.mounts().empty());
}

// A mounter that never finishes: it notes its process id and sleeps.
std::string stuckMounter(const ScratchMountRoot& scratch, const std::string& pidFile) {
    const std::string script = scratch.file("stuck-mounter");
    // exec replaces the shell and keeps its process id, so the number in the file belongs to the
    // sleeping process itself. The 600 s outlast the time-outs of 1 and 60 s used below. The path
    // is quoted because it may contain spaces.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 600\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

pid_t pidIn(const std::string& file) {
    // A missing or still empty file gives 0, which callers take as "not started yet".
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

TEST(BlockServiceMount, StuckMounterTimesOutOrIsCancelledAndIsGone) {
    if (auto reason = blockMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ScratchMountRoot scratch;
    AttachedImage image(scratch, "exfat", "stuck");
    ASSERT_TRUE(image.ready());
    const uint64_t id = blockMount::registryEntryID(image.device());
    const std::string pidFile = scratch.file("mounter.pid");
    // Replaced only after the image is ready; fill() starts its driver by name and does not use
    // this setting. The image is exfat because this is the mounter being replaced.
    scratch.mounters.exfatFuse = stuckMounter(scratch, pidFile);

    // Time-out.
    EXPECT_EQ(thrownBy([&] { blockMount::mount(image.device(), id, true, 1, {}, scratch.mounters); }).code, ETIMEDOUT);
    const pid_t timedOut = pidIn(pidFile);
    // Must hold before the kill below: process id 0 means the caller's own group, for which kill
    // would succeed. Signal 0 sends nothing and only asks whether the process exists. An unreaped
    // child still exists, so the failure expected there also shows that it was waited for.
    ASSERT_GT(timedOut, 0);
    EXPECT_NE(::kill(timedOut, 0), 0);
    EXPECT_TRUE(scratch.mounts().empty());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.mounters.mountRoot));
    // The parts below read this file as a sign that a mounter has started, so the old number must
    // not remain.
    std::filesystem::remove(pidFile);

    // Cancelled before the start: nothing is spawned.
    std::stop_source early;
    early.request_stop();
    EXPECT_EQ(
        thrownBy([&] { blockMount::mount(image.device(), id, true, 60, early.get_token(), scratch.mounters); }).domain,
        tessarine::CancellationError().errorDomain());
    EXPECT_FALSE(std::filesystem::exists(pidFile));

    // Cancelled while the mounter runs.
    std::stop_source late;
    // Waits until the mounter has written its id, so the stop hits a running process and not the
    // check before the start. After 3000 * 10 ms = 30 s it stops anyway, well inside the 60 s
    // time-out, so the join below always returns.
    std::thread canceller([&] {
        for (int i = 0; i < 3000 && pidIn(pidFile) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        late.request_stop();
    });
    const Thrown cancelled =
        thrownBy([&] { blockMount::mount(image.device(), id, true, 60, late.get_token(), scratch.mounters); });
    // Joined before any assertion that can return early, because destroying a thread that is still
    // joinable ends the program.
    canceller.join();
    EXPECT_EQ(cancelled.domain, tessarine::CancellationError().errorDomain());
    const pid_t stopped = pidIn(pidFile);
    ASSERT_GT(stopped, 0);
    EXPECT_NE(::kill(stopped, 0), 0);
    EXPECT_TRUE(scratch.mounts().empty());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.mounters.mountRoot));
}

}  // namespace
