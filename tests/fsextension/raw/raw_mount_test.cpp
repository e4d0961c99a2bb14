// A raw sector volume over a real container, mounted by the in-process host:
// the kernel, the system tools and another process's loop device read it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fsextension/raw/tvc_sector_raw_volume.h"
#include "platform/fskit/file_system.h"
#include "platform/fskit/host.h"
#include "platform/log/unified_log.h"
#include "tests/fsextension/raw/raw_volume_harness.h"
#include "tests/support/interface_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/shell_command.h"
#include "tests/support/unified_log_capture.h"

namespace {

using tessarine::TVCSectorDisk;
using tessarine::fsextension::TVCSectorRawVolume;
using tessarine::testing::PlaintextContainer;
using tessarine::testing::TemporaryFolder;
namespace fskit = tessarine::fskit;

constexpr char kContainerPassword[] = "raw volume";

// Throws when the file can't be opened or the engine refuses the container. The descriptor is
// closed on both ways out, so the caller owns nothing but the returned disk.
std::shared_ptr<TVCSectorDisk> openContainer(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw tessarine::PlatformError::posix(errno);
    // Built from the pointer, so the length stops before the terminating zero. The container is
    // created with the same password, and a counted zero would make the two differ.
    const std::string_view password(kContainerPassword);
    TVCSectorDisk::Credentials credentials{
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()), {}, {}};
    try {
        auto disk = TVCSectorDisk::open(fd, credentials, true);
        ::close(fd);  // the engine keeps its own duplicate
        return disk;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Serves the volume its maker builds, whatever the resource.
class RawFileSystem final : public fskit::UnaryFileSystem {
public:
    using Maker = std::function<std::shared_ptr<TVCSectorRawVolume>(RawFileSystem&)>;
    // The maker runs at load time, not here, and receives this object so that the volume's
    // callbacks can record into its fields.
    explicit RawFileSystem(Maker maker) : maker_(std::move(maker)) {}
    void probeResource(const fskit::ResourceRef&, fskit::Reply<fskit::ProbeResult> reply) override {
        reply(fskit::ProbeResult::usable("Raw", {}));
    }
    void loadResource(const fskit::ResourceRef&, const fskit::TaskOptions&,
                      fskit::Reply<fskit::VolumeRef> reply) override {
        // Kept in a field as well as sent to the host, and the status is set to ready before the
        // reply goes out.
        volume = maker_(*this);
        setContainerStatus(fskit::ContainerStatus::ready);
        reply(volume);
    }
    void unloadResource(const fskit::ResourceRef&, const fskit::TaskOptions&, fskit::Reply<> reply) override {
        reply();
    }
    fskit::Result<std::shared_ptr<fskit::Progress>> startCheck(const fskit::TaskRef&,
                                                               const fskit::TaskOptions&) override {
        return fskit::FSError::posix(ENOTSUP);
    }
    fskit::Result<std::shared_ptr<fskit::Progress>> startFormat(const fskit::TaskRef&,
                                                                const fskit::TaskOptions&) override {
        return fskit::FSError::posix(ENOTSUP);
    }

    std::shared_ptr<TVCSectorRawVolume> volume;
    // Atomic, since the callbacks that count here may run on host threads while the test reads
    // them.
    std::atomic<int> activations{0}, closures{0};
    std::mutex mutex;
    // Guarded by mutex: the write-failure callback appends to it while the test thread may be
    // reading.
    std::vector<int32_t> writeFailures;

private:
    Maker maker_;
};

fskit::FSUuid rawIdentifier() {
    fskit::FSUuid identifier;
    identifier.bytes[15] = 7;
    return identifier;
}

// The read-only volume of a container, as the loader builds it.
RawFileSystem::Maker containerVolume(const std::string& container, const tessarine::TVCSectorGeometry& geometry) {
    // The path and the geometry are captured by copy because the maker runs later, on the host's
    // side, when the arguments may be gone. The file system is captured by reference, as it owns
    // the volume whose callbacks use it. The container itself is opened by the last callback, when
    // the volume asks for its disk.
    return [container, geometry](RawFileSystem& fs) {
        return std::make_shared<TVCSectorRawVolume>(
            rawIdentifier(), geometry, true, std::vector<std::string>{"Data.localized", "Data (2).localized"},
            [&fs] { ++fs.activations; }, [&fs] { ++fs.closures; }, [](int32_t) {},
            [container] { return openContainer(container); });
    };
}

// The raw volume mounted under a fresh folder; unmounted (lazily when busy)
// and the host awaited whatever the test does.
class MountedRawVolume {
public:
    // Starts the host on its own thread and blocks until it reports on the ready pipe. On failure
    // it doesn't throw: mounted() stays false. Tests must assert mounted() before calling
    // fileSystem(), because an early return leaves that pointer null.
    MountedRawVolume(const std::string& source, RawFileSystem::Maker maker, const std::string& folder,
                     bool readOnly = true)
        : mountPoint_(folder + "/mnt") {
        if (mkdir(mountPoint_.c_str(), 0700) != 0) return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        fileSystem_ = std::make_shared<RawFileSystem>(std::move(maker));
        // The maker returns the object kept here, so the test and the host look at the same
        // counters and volume.
        environment_.makeFileSystem = [fs = fileSystem_] { return fs; };
        environment_.ownsProcess = false;
        environment_.printLine = [](const std::string&) {};
        std::vector<std::string> arguments = {"mount"};
        if (readOnly) arguments.push_back("-r");
        // The write end is passed as a number, which is valid for the host because it runs in this
        // process. This class doesn't close that end itself.
        arguments.insert(arguments.end(), {source, mountPoint_, "--ready-fd", std::to_string(fds[1])});
        // The arguments are copied into the thread, but this is captured as a pointer, so the
        // object must stay where it is until the join. status_ is written by that thread and is
        // settled after the join.
        thread_ = std::thread([this, arguments] { status_ = fskit::runHost(arguments, environment_); });
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        // The ready line is matched as plain text, so the host has to print this pair without
        // spaces around the colon.
        mounted_ = line.find("\"ok\":true") != std::string::npos;
        readyLine_ = line;
    }
    // The order matters: the unmount lets the host finish, the wait gives it up to 60 seconds, and
    // the join ends the use of this object's members. The join also runs when the mount failed,
    // because destroying a joinable thread terminates the process.
    ~MountedRawVolume() {
        if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
        if (mounted_) fskit::waitForHostExit(mountPoint_, std::chrono::seconds(60));
        if (thread_.joinable()) thread_.join();
    }
    MountedRawVolume(const MountedRawVolume&) = delete;
    MountedRawVolume& operator=(const MountedRawVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& readyLine() const { return readyLine_; }
    const std::string& mountPoint() const { return mountPoint_; }
    // The path of the one image file in the volume. The tests open it, compare it and attach loops
    // to it.
    std::string image() const { return mountPoint_ + "/disk.raw"; }
    RawFileSystem& fileSystem() { return *fileSystem_; }

private:
    std::string mountPoint_, readyLine_;
    fskit::HostEnvironment environment_;
    std::shared_ptr<RawFileSystem> fileSystem_;
    std::thread thread_;
    int status_ = -1;
    bool mounted_ = false;
};

// A read-only loop device over a file, attached by losetup (another process)
// and detached on every path.
class ReadOnlyLoop {
public:
    // If losetup fails, device() is empty, and the test asserts on that before using the loop. The
    // file name is kept because detaching takes both the device and the file it serves.
    explicit ReadOnlyLoop(const std::string& file) : file_(file) {
        std::string out;
        if (tessarine::testing::runProgram({"losetup", "-f", "--show", "-r", file}, &out) != 0) return;
        device_ = out.substr(0, out.find('\n'));
    }
    ~ReadOnlyLoop() { tessarine::testing::detachLoopServing(device_, file_); }
    ReadOnlyLoop(const ReadOnlyLoop&) = delete;
    ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string file_;
    std::string device_;
};

// An empty result means the test can run. The tools are checked here too, so a machine without
// them skips the test instead of failing halfway.
std::string mountSkipReason() {
    if (geteuid() != 0) return "needs root to mount FUSE volumes";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (access("/usr/bin/fusermount3", X_OK) != 0) return "needs fusermount3 (fuse3)";
    for (const char* tool : {"mkfs.fat", "fsck.fat", "blkid", "losetup", "cmp"})
        if (!tessarine::testing::programExists(tool)) return std::string("needs ") + tool;
    return {};
}

// Puts a FAT32 image into a container, mounts the container as a raw volume and lets cmp, ls,
// stat, blkid and fsck.fat judge the result. It also tries changes, each of which must be refused.
TEST(SectorRawVolumeMount, ServesTheDecryptedImageToTheSystemTools) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    const std::string fat = folder.file("fat32.img");
    tessarine::testing::mustRun("truncate -s 40M " + fat + " && mkfs.fat -F 32 -n RAWVOLUME " + fat + " >/dev/null");
    PlaintextContainer container(folder.file("raw.tvc"), 41 * 1024 * 1024, kContainerPassword,
                                 [&](uint64_t firstSector, uint8_t* plaintext, uint64_t sectorCount) {
                                     // The stream is opened anew for each call, so an end-of-file
                                     // state from one call can't spoil the next.
                                     std::ifstream in(fat, std::ios::binary);
                                     in.seekg(std::streamoff(firstSector * 512));
                                     in.read(reinterpret_cast<char*>(plaintext), std::streamsize(sectorCount * 512));
                                     // Zeroes whatever the read didn't fill. The FAT image ends at
                                     // sector 81920 (40 MiB / 512): a call for 16 sectors from
                                     // 81912 reads 4096 bytes and zeroes the other 4096, and a
                                     // call from 81920 on reads nothing and zeroes its whole
                                     // buffer.
                                     std::fill(plaintext + in.gcount(), plaintext + sectorCount * 512, 0);
                                 });
    // The plaintext as the container holds it: the FAT image, zeros after it.
    const std::string plaintext = folder.file("plaintext.img");
    std::filesystem::copy_file(fat, plaintext);
    std::filesystem::resize_file(plaintext, container.dataSize());
    // Closed here: a disk released open is closed on the utility queue, which
    // must not run while the host forks fusermount3.
    auto probe = openContainer(container.path());
    // A copy, so it stays valid after the disk is closed and can go into the volume's maker.
    const auto geometry = probe->geometry();
    probe->close();
    probe.reset();

    // Created before the mount so that messages logged while mounting and opening are caught as
    // well.
    tessarine::UnifiedLogCapture capture;
    MountedRawVolume mount(container.path(), containerVolume(container.path(), geometry), folder.path());
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    EXPECT_EQ(mount.fileSystem().activations, 1);

    int status = 0;
    const std::string compared = tessarine::testing::run("cmp " + mount.image() + " " + plaintext, &status);
    EXPECT_EQ(status, 0) << compared;
    const auto cache = capture.messages("sector-cache");
    // The read-only mount gets its request granted; the writable mount in the next test expects
    // granted=0.
    EXPECT_NE(std::find(cache.begin(), cache.end(), "disk.raw cache request=1 granted=1 ro=true"), cache.end());

    // The listing with runs of spaces made one.
    std::string listing;
    // ls pads its columns, and the empty time format leaves two spaces before the name. Merging
    // them gives lines that can be matched exactly. The check for an empty listing comes before
    // back(), which needs at least one character.
    for (char c : tessarine::testing::run("ls -la --time-style=+ " + mount.mountPoint()))
        if (c != ' ' || listing.empty() || listing.back() != ' ') listing += c;
    // The link count of 4 is the usual 2 of a directory plus one for each of the two
    // subdirectories.
    EXPECT_NE(listing.find("drwx------ 4 root root 0 .\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("-r-------- 1 root root " + std::to_string(container.dataSize()) + " disk.raw\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("drwx------ 2 root root 0 Data.localized\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("drwx------ 2 root root 0 Data (2).localized\n"), std::string::npos) << listing;

    const std::string statistics = tessarine::testing::run("stat -f -c '%S %b %f %c' " + mount.mountPoint());
    // The fields are block size, total blocks, free blocks and file nodes. The 4 nodes match the
    // root, disk.raw and the two directories.
    EXPECT_EQ(statistics, "512 " + std::to_string(geometry.size / 512) + " 0 4\n");

    // Covers changing times, creating a file and a directory, deleting and renaming. The -f of rm
    // silences missing files but not this error, so its exit status still counts.
    for (const std::string& change :
         {"touch " + mount.image(), "touch " + mount.mountPoint() + "/new", "mkdir " + mount.mountPoint() + "/dir",
          "rm -f " + mount.image(), "mv " + mount.image() + " " + mount.mountPoint() + "/moved.raw"}) {
        const std::string output = tessarine::testing::run(change, &status);
        EXPECT_NE(status, 0) << change;
        EXPECT_NE(output.find("Read-only file system"), std::string::npos) << change << ": " << output;
    }

    {
        // Lives in its own scope so that it is detached before the mount goes away; a loop holding
        // disk.raw open would make the unmount busy.
        ReadOnlyLoop loop(mount.image());
        ASSERT_FALSE(loop.device().empty());
        // With -p blkid probes the device directly instead of answering from its cache.
        const std::string probed = tessarine::testing::run("blkid -p -o export " + loop.device());
        EXPECT_NE(probed.find("TYPE=vfat"), std::string::npos) << probed;
        EXPECT_NE(probed.find("VERSION=FAT32"), std::string::npos) << probed;
        EXPECT_NE(probed.find("LABEL=RAWVOLUME"), std::string::npos) << probed;
        // With -n fsck.fat checks without changing anything, as a read-only device requires.
        const std::string checked = tessarine::testing::run("fsck.fat -n " + loop.device(), &status);
        EXPECT_EQ(status, 0) << checked;
    }
}

// Mounts a writable volume over a scripted engine, makes one write fail and follows the error
// through later writes, fsync and the close of the image, after which synchronizing works again.
TEST(SectorRawVolumeMount, AFailedWriteKeepsFailingUntilTheImageIsClosed) {
    if (auto reason = mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    TemporaryFolder folder;
    const std::string source = folder.file("scripted.tvc");
    std::ofstream(source) << "scripted";
    // Declared before the mount, and so destroyed after it, because the host thread keeps using
    // the engine until the unmount.
    raw_volume_test::ScriptedSectorEngine engine(1 << 20);
    const auto geometry = tessarine::TVCSectorGeometry::fromProbeInfo(engine.info);
    // The scripted engine supplies the data, so the descriptor just has to be valid. It is closed
    // after the mount's scope, when the maker can no longer use it.
    const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    tessarine::UnifiedLogCapture capture;
    {
        MountedRawVolume mount(
            source,
            [&](RawFileSystem& fs) {
                return std::make_shared<TVCSectorRawVolume>(
                    rawIdentifier(), geometry, false, std::vector<std::string>{"Data.localized"}, [] {},
                    [&fs] { ++fs.closures; },
                    [&fs](int32_t code) {
                        // This callback may run on a host thread while the test reads the list.
                        std::lock_guard lock(fs.mutex);
                        fs.writeFailures.push_back(code);
                    },
                    [descriptor] {
                        static const uint8_t password[] = {'p', 'w'};
                        return TVCSectorDisk::open(descriptor, TVCSectorDisk::Credentials{password, {}, {}}, false);
                    });
            },
            folder.path(), false);
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        auto& fs = mount.fileSystem();
        const int image = ::open(mount.image().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(image, 0) << strerror(errno);
        std::vector<uint8_t> data(4096, 0x33);
        // Writes reach the disk unchanged until one fails.
        EXPECT_EQ(pwrite(image, data.data(), 100, 4000), 100);
        {
            std::lock_guard lock(engine.mutex);
            // 100 bytes at 4000 fill offsets 4000 to 4099. The neighbours at 3999 and 4100 must
            // still be 0, which shows that the write wasn't widened to whole sectors or pages.
            EXPECT_EQ(engine.image[3999], 0);
            EXPECT_EQ(engine.image[4000], 0x33);
            EXPECT_EQ(engine.image[4099], 0x33);
            EXPECT_EQ(engine.image[4100], 0);
            // Set under the engine's lock, since host threads read it. From here on a write that
            // reaches the engine fails with EROFS.
            engine.writeResult = {1, EROFS};
        }
        // Cleared so that a value left from an earlier call can't satisfy the check below.
        errno = 0;
        EXPECT_EQ(pwrite(image, data.data(), data.size(), 0), -1);
        EXPECT_EQ(errno, EROFS);
        errno = 0;
        // Another offset, so the error belongs to the open image and not to the range that failed.
        EXPECT_EQ(pwrite(image, data.data(), data.size(), 8192), -1);
        EXPECT_EQ(errno, EROFS);
        // Three writes were issued but two reached the engine: the 100 bytes and the first failing
        // one. The last was refused before it got there.
        EXPECT_EQ(engine.count(&raw_volume_test::ScriptedSectorEngine::writes), 2u);
        {
            std::lock_guard lock(fs.mutex);
            // One entry for two failed writes: the failure is reported when it happens, not each
            // time it is repeated.
            EXPECT_EQ(fs.writeFailures, (std::vector<int32_t>{EROFS}));
        }
        errno = 0;
        // fsync has to return the remembered error too, so a program that checks nothing but fsync
        // still learns of the loss.
        EXPECT_EQ(fsync(image), -1);
        EXPECT_EQ(errno, EROFS);
        ::close(image);
        // The kernel sends the release after close() returns: the root's
        // synchronize succeeds once it has arrived.
        const int root = ::open(mount.mountPoint().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
        int synced = -1;
        // Up to 200 tries with 10 ms between them allow about two seconds for the release to
        // arrive. Until then the root's fsync can still return the old error.
        for (int attempt = 0; attempt < 200 && synced != 0; ++attempt) {
            synced = fsync(root);
            if (synced != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(synced, 0);
        ::close(root);
    }
    ::close(descriptor);
    // Read after the mount's scope has ended, so the host is done and its messages are complete.
    const auto sync = capture.messages("sector-sync");
    // 30 is EROFS on Linux: the failed fsync of the image shows up here, and the later result=0 is
    // the success after the close.
    EXPECT_NE(std::find(sync.begin(), sync.end(), "volume synchronize flags=1 result=30"), sync.end());
    EXPECT_NE(std::find(sync.begin(), sync.end(), "volume synchronize flags=1 result=0"), sync.end());
    EXPECT_NE(std::find(sync.begin(), sync.end(), "disk.raw consumerOpen=false"), sync.end());
    const auto cache = capture.messages("sector-cache");
    EXPECT_NE(std::find(cache.begin(), cache.end(), "disk.raw cache request=2 granted=0 ro=false"), cache.end());
}

}  // namespace
