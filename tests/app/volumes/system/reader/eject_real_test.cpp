// Eject, external unmounts and the poll over real mounts through the shipped
// host: storages inside storages, a busy volume, an unmount by another
// process and a host that was killed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>

#include "app/records/hand_over_writers.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/system/mount_watcher.h"
#include "app/volumes/volume_manager.h"
#include "platform/files/system_files.h"
#include "platform/fskit/host.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/scripted_guard_operations.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

using testing::HostRuntime;
using testing::ScopedEnvironment;

// Returns the first thing missing, or an empty string when the tests can run. mkfs.fat and mcopy
// fill the images, fusermount3 unmounts from outside the app, and /dev/shm holds the runtime
// folder.
std::string ejectMountSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    for (const char* tool : {"mkfs.fat", "mcopy", "fusermount3"}) {
        if (!testing::programExists(tool)) return std::string("needs ") + tool;
    }
    if (::access("/dev/shm", W_OK) != 0) return "needs a writable /dev/shm";
    return {};
}

// A FAT volume of `bytes` in a container with the password "pw", holding the
// given files at its root.
std::unique_ptr<testing::PlaintextContainer> ejectContainer(const std::string& work, const std::string& container,
                                                            uint64_t bytes,
                                                            const std::vector<std::string>& files = {}) {
    // A container of `bytes` has less room than that for data. The throwaway one filled with zeros
    // gives the real figure, and its scope closes before the final container is made at the same
    // path.
    uint64_t dataSize = 0;
    {
        testing::PlaintextContainer sizing(container, bytes, "pw",
                                           [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        dataSize = sizing.dataSize();
    }
    const std::string image = work + "/plain-eject.img";
    std::ofstream(image).close();
    if (::truncate(image.c_str(), off_t(dataSize)) != 0) return nullptr;
    // No FAT size is forced here, unlike a fixed "-F 16": the callers ask for 4 MiB and for 24
    // MiB, and mkfs.fat picks what suits the image.
    if (testing::runProgram({"mkfs.fat", image}) != 0) return nullptr;
    for (const std::string& file : files) {
        // mcopy writes into the image without mounting it; "::" is the image's root folder. This
        // has to happen before the image is read into the container.
        if (testing::runProgram({"mcopy", "-i", image, file, "::"}) != 0) return nullptr;
    }
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto wrapped = std::make_unique<testing::PlaintextContainer>(
        container, bytes, "pw", [fd](uint64_t first, uint8_t* p, uint64_t n) {
            // A failed assertion returns from this callback alone. The test is marked as failed,
            // but the container is still made.
            ASSERT_EQ(::pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
        });
    ::close(fd);
    ::unlink(image.c_str());
    return wrapped;
}

// The records the host reads before it mounts a storage, written off the main thread.
void registerEjectStorage(const std::string& storage) {
    // get() waits until the records are written. An assertion that fails inside ends just the
    // worker's function: the caller goes on with the test already marked as failed.
    std::async(std::launch::async, [&] {
        std::vector<uint8_t> head(kStorageHeadBytes);
        const int fd = ::open(storage.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        ::close(fd);
        const auto identifier = storageIdentifier(head);
        // Must be the password ejectContainer gives its containers, or the host could not open the
        // storage.
        const std::string password = "pw";
        const std::vector<uint8_t> bytes(password.begin(), password.end());
        const std::vector<std::vector<uint8_t>> noKeyFiles;
        registerLocalMountCredentials(
            identifier, "Vault", SectorProbeCredentialEnvelope::encodeCredentials(bytes, noKeyFiles, std::nullopt));
        storeReaderFileSource(identifier, TVCKeyFileCapability::fromSelectedPath(storage).transferData());
    }).get();
}

// A lock file that cannot be opened counts as gone. Otherwise a shared lock is tried without
// waiting, which fails while another process holds the exclusive one; closing the descriptor gives
// the lock back.
bool ejectHostGone(const std::string& point) {
    const int fd = ::open(fskit::hostLockPath(point).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The fuse.tessarine mounts below `root`, from the kernel's table.
std::vector<std::string> tessarineMountsBelow(const std::string& root) {
    std::ifstream table("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    std::vector<std::string> points;
    for (const auto& [id, point] : followedMounts(text, tessarineMountsOf(::getuid(), root))) points.push_back(point);
    return points;
}

// Everything below the mount root is unmounted and its hosts waited for,
// also when a test fails; then the runtime folder goes.
class EjectRig {
public:
    // The host path and the mount root are put into the environment before the live system is
    // made, so whatever it reads from there leads to this test's own folders.
    EjectRig() : runtime_("/dev/shm/tessarine-eject-XXXXXX") {
        environment_.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
        root_ = work_.sub("root");
        environment_.set("TESSARINE_MOUNT_ROOT", root_.c_str());

        LiveSystemOptions options;
        options.recentContainersFile = work_.sub("recent.json");
        options.defaults.emplace(std::filesystem::path(work_.sub("defaults.json")));
        bindLiveMounts(options);
        auto guard = std::make_shared<tessarine::testing::ScriptedGuardOperations>();
        options.guard = guard;
        // Stands in for a real release and just notes the lease, so that a test can compare what
        // was given back. The guard is shared with `options`, so setting this after handing it
        // over still takes effect.
        guard->release = [this](StorageGuardMountLease lease) -> QCoro::Task<void> {
            releasedLeases.push_back(lease);
            co_return;
        };
        system_ = makeLiveVolumeManagerSystem(std::move(options));
    }
    ~EjectRig() {
        // `manager` is declared before the private members, so left alone it would be destroyed
        // after the system and the folders it works with. Dropping it here also keeps it from
        // reacting to the unmounts below.
        manager.reset();
        for (const std::string& point : tessarineMountsBelow(root_)) {
            ::umount2(point.c_str(), MNT_DETACH);
            // The work folder is removed after this body has run. Waiting here lets the hosts
            // finish while their container files still exist.
            fskit::waitForHostExit(point, 60s);
        }
    }
    // The guard's release callback holds `this`, so a copied rig would note its leases in the
    // wrong object.
    EjectRig(const EjectRig&) = delete;
    EjectRig& operator=(const EjectRig&) = delete;

    bool ready() const { return runtime_.ready() && !work_.path().empty(); }
    const std::string& root() const { return root_; }
    std::string sub(const std::string& name) const { return work_.sub(name); }

    // The manager over the live record; with the mount watcher when `watch`.
    VolumeManager& makeManager(bool watch) {
        VolumeManager::Environment environment;
        if (watch) environment.unmountEvents = liveMountWatcher(root_);
        environment.unmountEvents =
            std::make_shared<MountWatcher>(MountWatcher::Options{tessarineMountsOf(::getuid(), root_)});
        environment.defaults.emplace(std::filesystem::path(work_.sub("manager-defaults.json")));
        // Replaces an earlier manager, so references from a former call end here. Call this before
        // mount(), which uses `manager` without a check.
        manager = std::make_unique<VolumeManager>(
            system_, [](const ImportantNotificationEvent&) {}, std::move(environment));
        return *manager;
    }

    // Mounts a storage through the host and records it with its source claim.
    MountedVolume mount(const std::string& storage, const std::string& name) {
        // Comes first because the host looks up the password and the file source while it mounts.
        registerEjectStorage(storage);
        const StorageURL url =
            system_test::runTask(system_.host->mountPathResource(StorageURL::fileURL(storage), false, {}));
        struct stat status {};
        EXPECT_EQ(::stat(storage.c_str(), &status), 0);
        MountedVolume volume;
        volume.id = randomUuid();
        volume.name = name;
        volume.containerPath = storage;
        volume.mountPoint = url.path();
        volume.readOnly = true;
        manager->appendVolume(volume);
        // The claim carries the device and inode of the container file. For a storage inside
        // another one, stat goes through the outer mount, so the device is that of the outer
        // volume and not of the disk below it.
        manager->setLocalSourceClaim(storage, {uint64_t(status.st_dev), uint64_t(status.st_ino), 0, 0});
        return volume;
    }

    std::unique_ptr<VolumeManager> manager;
    std::vector<StorageGuardMountLease> releasedLeases;

private:
    HostRuntime runtime_;
    system_test::Folder work_;
    std::string root_;
    ScopedEnvironment environment_;
    VolumeManagerSystem system_;
};

std::string managerLog(const VolumeManager& manager) { return manager.log().toStdString(); }

// "ok" or the eject error's reason.
std::string ejectReal(VolumeManager& manager, const MountedVolume& volume, bool force) {
    // Other exceptions than MountError pass through and fail the test. The wrapper coroutine turns
    // eject's empty result into the bool that runTask waits for. Its captures are references held
    // by a temporary lambda, which lives until runTask has returned.
    try {
        system_test::runTask([&]() -> QCoro::Task<bool> {
            QCoro::Task<> ejecting = manager.eject(volume, force);
            co_await std::move(ejecting);
            co_return true;
        }());
    } catch (const MountError& error) {
        return error.reason();
    }
    return "ok";
}

// Runs the Qt event loop while it waits, since the manager's work could not go on if this thread
// just slept. The condition is asked once more after the limit, so one that came true in the last
// round still counts.
bool pumpReal(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(EjectRealMounts, AnInnerStorageHoldsItsHostBackAndEjectAllTakesItFirst) {
    if (auto reason = ejectMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    EjectRig rig;
    ASSERT_TRUE(rig.ready());
    // The inner container has to exist first, as it is copied into the outer one's image. Its 4
    // MiB fit easily into the 24 MiB around it.
    auto inner = ejectContainer(rig.sub(""), rig.sub("B.tvc"), 4ull << 20);
    ASSERT_TRUE(inner);
    auto outer = ejectContainer(rig.sub(""), rig.sub("A.tvc"), 24ull << 20, {inner->path()});
    ASSERT_TRUE(outer);
    VolumeManager& manager = rig.makeManager(false);

    const MountedVolume a = rig.mount(outer->path(), "A");
    // Opened by its path inside A's mount, so B's host reads its container through A and keeps A
    // in use.
    const MountedVolume b = rig.mount(a.mountPoint + "/B.tvc", "B");
    ASSERT_EQ(tessarineMountsBelow(rig.root()).size(), 2u);

    // A plain eject of the outer volume must be turned down before anything changes, so both
    // records and both mounts are counted again below.
    EXPECT_EQ(ejectReal(manager, a, false), "Close the encrypted storages opened from this volume first.");
    EXPECT_EQ(manager.volumes().size(), 2u);
    EXPECT_EQ(tessarineMountsBelow(rig.root()).size(), 2u) << "nothing is unmounted";

    const std::vector<VolumeEjectFailure> failures = system_test::runTask(manager.ejectAll(std::nullopt, false));
    EXPECT_TRUE(failures.empty());
    const std::string log = managerLog(manager);
    // The order of the two log lines is the evidence that B went first. Looking at the end state
    // alone would not show it.
    const size_t innerLine = log.find("ejected " + b.mountPoint);
    const size_t outerLine = log.find("ejected " + a.mountPoint);
    ASSERT_NE(innerLine, std::string::npos) << log;
    ASSERT_NE(outerLine, std::string::npos) << log;
    EXPECT_LT(innerLine, outerLine);
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(tessarineMountsBelow(rig.root()).empty());
    EXPECT_TRUE(ejectHostGone(a.mountPoint));
    EXPECT_TRUE(ejectHostGone(b.mountPoint));
    EXPECT_TRUE(std::filesystem::is_empty(rig.root())) << "mount folders are removed";
}

// A process whose working directory lies inside a mounted volume.
class BusyChild {
public:
    // A working directory inside a volume is enough to keep it busy; the child opens no file
    // there.
    explicit BusyChild(const std::string& directory) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        char sleepPath[] = "/bin/sleep";
        // Far longer than the 60-second waits used here, so the child does not leave by itself in
        // the middle of a test.
        char seconds[] = "1000";
        char* argv[] = {sleepPath, seconds, nullptr};
        // The change of directory runs in the child before the program starts, and its failure is
        // returned here like a failed start. A running() child is therefore inside the volume.
        if (posix_spawn(&pid_, sleepPath, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BusyChild() { leave(); }
    BusyChild(const BusyChild&) = delete;
    BusyChild& operator=(const BusyChild&) = delete;
    bool running() const { return pid_ > 0; }
    // The process is reaped as well as killed, so on return it has let go of its working
    // directory. Later calls find pid_ at -1 and do nothing.
    void leave() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(EjectRealMounts, ABusyVolumeNeedsTheConfirmedForcedUnmount) {
    if (auto reason = ejectMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    EjectRig rig;
    ASSERT_TRUE(rig.ready());
    auto container = ejectContainer(rig.sub(""), rig.sub("Busy.tvc"), 24ull << 20);
    ASSERT_TRUE(container);
    VolumeManager& manager = rig.makeManager(false);
    const MountedVolume volume = rig.mount(container->path(), "Busy");
    // Declared after the rig, so a test that ends early kills the child before the rig waits for
    // the host to exit.
    BusyChild child(volume.mountPoint);
    ASSERT_TRUE(child.running());
    // The child has entered the volume once its working directory shows it.
    ASSERT_TRUE(pumpReal([&] { return !tessarineMountsBelow(rig.root()).empty(); }));

    // The exact reason is left open. What matters is that the eject fails, that the log repeats
    // the same reason, and that the record and the mount both stay.
    const std::string reason = ejectReal(manager, volume, false);
    EXPECT_NE(reason, "ok");
    EXPECT_NE(managerLog(manager).find("] eject failed: " + reason), std::string::npos) << managerLog(manager);
    EXPECT_EQ(manager.volumes().size(), 1u);
    EXPECT_EQ(tessarineMountsBelow(rig.root()).size(), 1u);

    // The forced eject succeeds with the child still inside: the mount leaves the table at once,
    // while the file system behind it lives on until its last user has gone.
    EXPECT_EQ(ejectReal(manager, volume, true), "ok");
    const std::string log = managerLog(manager);
    EXPECT_NE(log.find("] normal eject failed; user confirmed diskutil unmount force"), std::string::npos) << log;
    EXPECT_NE(log.find("] force-unmounted " + volume.mountPoint), std::string::npos) << log;
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(tessarineMountsBelow(rig.root()).empty());

    // The host ends once the last process inside has left.
    child.leave();
    EXPECT_TRUE(fskit::waitForHostExit(volume.mountPoint, 60s));
}

TEST(EjectRealMounts, AnUnmountByAnotherProcessIsCleanedUp) {
    if (auto reason = ejectMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    EjectRig rig;
    ASSERT_TRUE(rig.ready());
    auto container = ejectContainer(rig.sub(""), rig.sub("Gone.tvc"), 24ull << 20);
    ASSERT_TRUE(container);
    VolumeManager& manager = rig.makeManager(true);
    manager.start(false);
    const MountedVolume volume = rig.mount(container->path(), "Gone");
    // Random values, so that the lease released later can be recognised as this one.
    StorageGuardMountLease lease;
    lease.instance = randomUuid();
    lease.lease = randomUuid();
    manager.storeGuardLease(volume, lease);

    // The unmount is done by a separate program, so the manager gets no call and has to notice it
    // by watching the mounts.
    ASSERT_EQ(testing::runProgram({"fusermount3", "-u", volume.mountPoint}), 0);
    // Both lists are awaited, because the record and its lease need not go in the same step.
    ASSERT_TRUE(pumpReal([&] { return manager.volumes().empty() && manager.storageGuardLeases().empty(); }));
    EXPECT_NE(managerLog(manager).find("] volume at " + volume.mountPoint + " was unmounted outside the app"),
              std::string::npos)
        << managerLog(manager);
    // Compares the whole list, so a second release of the same lease would fail here too.
    EXPECT_EQ(rig.releasedLeases, std::vector<StorageGuardMountLease>{lease});
    // The folder gets a wait of its own, as it may be removed after the record is gone.
    EXPECT_TRUE(pumpReal([&] { return !std::filesystem::exists(volume.mountPoint); }));
}

// The host serving `point`, found by its command line.
pid_t hostServing(const std::string& point) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        // A process may end while it is looked at.
        const auto line = readSystemFile("/proc/" + std::string(entry->d_name) + "/cmdline", 1 << 16);
        // The arguments in cmdline are separated by zero bytes, which a std::string search passes
        // over. Both the program name and the mount point must occur; with several matches the
        // last one wins.
        if (line && line->find("tessarinefs") != std::string::npos && line->find(point) != std::string::npos)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

// fusermount3's watcher detaches the mount once the host's socket closes, but
// only when opening the mount point then fails with ENOTCONN. When it looks
// while the dead host's FUSE descriptor is still being closed, the open ends
// with ECONNABORTED and the dead mount stays; the test then detaches it as
// the watcher would have.
bool mountGoesWithKilledHost(const std::string& root, const std::string& point) {
    // Gives the mount 10 seconds to go by itself before looking at what is left.
    if (pumpReal([&] { return tessarineMountsBelow(root).empty(); }, 10s)) return true;
    struct stat status {};
    // stat tells a dead mount from a live one: 0 would mean that something still answers. The
    // error is kept at once, because later calls may overwrite errno.
    const int answer = ::stat(point.c_str(), &status) == 0 ? 0 : errno;
    const bool dead = answer == ENOTCONN;
    EXPECT_TRUE(dead) << "a mount outliving its host answers ENOTCONN, not " << std::strerror(answer);
    // Detaches the mount by hand only when it is known to be dead. Any other answer makes the
    // helper return false, so a live mount is not hidden by this clean-up.
    if (!dead || testing::runProgram({"fusermount3", "-u", "-z", point}) != 0) return false;
    return pumpReal([&] { return tessarineMountsBelow(root).empty(); });
}

TEST(EjectRealMounts, AKilledHostIsFoundByTheNextPoll) {
    if (auto reason = ejectMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    EjectRig rig;
    ASSERT_TRUE(rig.ready());
    auto container = ejectContainer(rig.sub(""), rig.sub("Killed.tvc"), 24ull << 20);
    ASSERT_TRUE(container);
    VolumeManager& manager = rig.makeManager(false);
    const MountedVolume volume = rig.mount(container->path(), "Killed");
    // The first poll is the control: with the host alive it must keep the record, so the loss
    // found by the second poll is due to the kill.
    system_test::runTask([&]() -> QCoro::Task<bool> {
        QCoro::Task<> polling = manager.pollMountedVolumes();
        co_await std::move(polling);
        co_return true;
    }());
    EXPECT_EQ(manager.volumes().size(), 1u) << "a mounted volume stays";

    const pid_t host = hostServing(volume.mountPoint);
    // Must stop the test when no host was found: hostServing then gives -1, and kill() with -1
    // signals every process that root may signal.
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // The mount has to be out of the kernel's table before the next poll, which would otherwise
    // still see the volume as mounted.
    ASSERT_TRUE(mountGoesWithKilledHost(rig.root(), volume.mountPoint)) << "the mount goes with its host";

    system_test::runTask([&]() -> QCoro::Task<bool> {
        QCoro::Task<> polling = manager.pollMountedVolumes();
        co_await std::move(polling);
        co_return true;
    }());
    EXPECT_NE(managerLog(manager).find("] volume at " + volume.mountPoint + " is no longer mounted (poll)"),
              std::string::npos)
        << managerLog(manager);
    // The clean-up the poll started has run to its end once the folder is gone.
    EXPECT_TRUE(pumpReal([&] {
        // Waits for the log line and not for the folder, because the line is written when the
        // removal is done. The two checks after it then need no wait of their own.
        return manager.log().contains(QString::fromStdString("removed empty mount point " + volume.mountPoint));
    }));
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_FALSE(std::filesystem::exists(volume.mountPoint));
}

}  // namespace
}  // namespace tessarine
