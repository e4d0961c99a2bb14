// Restore on launch for real: saved passwords and the clean-quit snapshot in
// a Secret Service of the test's own, the manager's start-up over the live
// record, storages mounted through the shipped host, and a legacy cloud
// mount left in the table by a small FUSE host.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/records/record_items.h"
#include "app/records/restore_snapshot.h"
#include "app/records/saved_passwords.h"
#include "app/records/storage_file_fingerprint.h"
#include "app/volumes/system/kernel_mounts.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/fskit/host.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/system/mount_test_support.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/own_attached_images.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/scripted_guard_operations.h"
#include "tests/support/secret_service_fixture.h"

extern char** environ;

namespace tessarine {
namespace {

using namespace std::chrono_literals;

// Returns the first unmet need as the skip reason, or an empty string when the tests can run. The
// caller has to do the skipping itself, because GTEST_SKIP returns from the function it stands in.
std::string restoreMountSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    for (const char* tool : {"mkfs.fat", "mcopy", "diff"}) {
        if (!testing::programExists(tool)) return std::string("needs ") + tool;
    }
    return {};
}

using testing::HostRuntime;
using testing::ScopedEnvironment;

// A FAT volume holding a copy of `tree`, in a container opened by `password`.
std::unique_ptr<testing::PlaintextContainer> restoreContainer(const std::string& work, const std::string& tree,
                                                              const std::string& container, const char* password) {
    // The first container is filled with zeros and serves to learn dataSize() for a 4 MiB
    // container. The FAT image gets exactly that size, so the second construction finds data in it
    // for the sectors it asks for.
    uint64_t dataSize = 0;
    {
        testing::PlaintextContainer sizing(container, 4ull << 20, password,
                                           [](uint64_t, uint8_t* p, uint64_t n) { memset(p, 0, n * 512); });
        dataSize = sizing.dataSize();
    }
    const std::string image = work + "/plain-restore.img";
    std::ofstream(image).close();
    // Extending the empty file sets the size of the FAT volume, since mkfs.fat is given no size of
    // its own.
    if (::truncate(image.c_str(), off_t(dataSize)) != 0) return nullptr;
    if (testing::runProgram({"mkfs.fat", image}) != 0) return nullptr;
    for (const auto& entry : std::filesystem::directory_iterator(tree)) {
        // With -i the image file takes the place of a drive, so nothing has to be mounted to fill
        // it; "::" is its root folder, and -s copies folders such as notes with their contents.
        if (testing::runProgram({"mcopy", "-s", "-i", image, entry.path().string(), "::"}) != 0) return nullptr;
    }
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The callback counts in sectors of 512 bytes: first = 8 and n = 2 read 1024 bytes at offset
    // 4096. The descriptor is closed right after the construction, so the callback must not be
    // needed later than that.
    auto wrapped = std::make_unique<testing::PlaintextContainer>(
        container, 4ull << 20, password, [fd](uint64_t first, uint8_t* p, uint64_t n) {
            ASSERT_EQ(::pread(fd, p, n * 512, off_t(first * 512)), ssize_t(n * 512));
        });
    ::close(fd);
    ::unlink(image.c_str());
    return wrapped;
}

void restoreTree(const std::string& root, const std::string& word) {
    std::filesystem::create_directories(root + "/notes");
    std::ofstream(root + "/" + word + ".txt") << word << " holds " << word << "\n";
    // For the word "content of A" this writes the letter c 5000 times, which spans several
    // sectors. The bytes are the same for B and C, so here it is the file name that tells the
    // trees apart.
    std::ofstream(root + "/notes/more of " + word + ".txt") << std::string(5000, word[0]);
}

// Reads the mount table of this process afresh at each call, so the tests see what the kernel
// holds and not what the manager believes. The slash added to `root` keeps out a sibling such as
// /x/root2 when the root is /x/root, and also the root itself.
std::vector<std::string> restoreMountsBelow(const std::string& root) {
    std::ifstream table("/proc/self/mountinfo");
    std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    std::vector<std::string> points;
    for (const auto& entry : KernelMountTable::parse(text)) {
        if (entry.point.rfind(root + "/", 0) == 0) points.push_back(entry.point);
    }
    return points;
}

size_t restoreLineCount(const std::string& log, const std::string& line) {
    size_t count = 0;
    // The search goes on one character past the start of the last match, so a text that occurs
    // twice in the log counts as 2.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
}

// The environment of one manager: a runtime folder for the hand-over store
// and host locks, a mount root, the shipped host, the test's Secret Service
// and the live keychain over both. Everything below the mount root is
// unmounted (and its hosts waited for) when the test ends.
class RestoreRig {
public:
    explicit RestoreRig(const testing::TestSecretService& secrets) : runtime_("/dev/shm/tessarine-restore-XXXXXX") {
        root_ = work_.sub("root");
        std::filesystem::create_directories(root_);
        // These variables are in place before makeManager() builds anything, because the host
        // path, the mount root and the bus address are handed over through the environment and not
        // through the options.
        environment_.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
        environment_.set("TESSARINE_MOUNT_ROOT", root_.c_str());
        // The keychain finds the Secret Service at each use, so this one is found.
        environment_.set("DBUS_SESSION_BUS_ADDRESS", secrets.busAddress().c_str());
    }
    ~RestoreRig() {
        // The manager goes first, so it can't begin new work on the mounts that are detached
        // further down.
        manager.reset();
        // A clean-up the manager's last poll started may still wait for its
        // blocking work: resumed, it finds the manager gone and ends, and no
        // suspended task outlives the test.
        const auto settled = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < settled) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // MNT_DETACH takes a mount out of the tree even while it is busy, so a test that failed
        // halfway does not leave it behind. Waiting for the host then lets its process end before
        // the work folder goes away.
        for (const std::string& point : restoreMountsBelow(root_)) {
            ::umount2(point.c_str(), MNT_DETACH);
            fskit::waitForHostExit(point, 60s);
        }
    }
    RestoreRig(const RestoreRig&) = delete;
    RestoreRig& operator=(const RestoreRig&) = delete;

    // The constructor has no way to report a folder that could not be made, so a test asserts this
    // before it goes on.
    bool ready() const { return runtime_.ready() && !work_.path().empty(); }
    const std::string& root() const { return root_; }
    std::string sub(const std::string& name) const { return work_.sub(name); }

    // A manager over the live record with a protection double that reserves,
    // activates and releases without a service.
    VolumeManager& makeManager() {
        // The options must be complete before they are moved into makeLiveVolumeManagerSystem().
        // The callbacks set here capture the rig, so it has to outlive the manager; the destructor
        // sees to that by resetting the manager first.
        LiveSystemOptions options;
        options.recentContainersFile = work_.sub("recent.json");
        options.defaults.emplace(std::filesystem::path(work_.sub("defaults.json")));
        bindLiveMounts(options);
        auto guard = std::make_shared<tessarine::testing::ScriptedGuardOperations>();
        options.guard = guard;
        // A coroutine lambda keeps its captures in the closure and not in the coroutine frame. The
        // function object stored in the guard therefore has to stay alive while a task it returned
        // is running.
        guard->reserve = [this](std::string) -> QCoro::Task<std::optional<StorageGuardMountLease>> {
            StorageGuardMountLease lease;
            lease.instance = randomUuid();
            lease.lease = randomUuid();
            // The reader edition mounts only a source the service protects.
            lease.readerProtected = true;
            ++reservations;
            co_return lease;
        };
        // Keeps the mount point of each activation, so that a test can compare their number with
        // the mounts in the kernel's table.
        guard->activate = [this](StorageGuardMountLease, std::string point) -> QCoro::Task<void> {
            activations.push_back(point);
            co_return;
        };
        guard->release = [](StorageGuardMountLease) -> QCoro::Task<void> { co_return; };
        VolumeManager::Environment environment;
        environment.defaults.emplace(std::filesystem::path(work_.sub("manager-defaults.json")));
        testing::listOnlyImagesBelow(options, work_.path());
        VolumeManager::System system = makeLiveVolumeManagerSystem(std::move(options));
        manager = std::make_unique<VolumeManager>(
            std::move(system), [this](const ImportantNotificationEvent& event) { events.push_back(event); },
            std::move(environment));
        return *manager;
    }

    std::unique_ptr<VolumeManager> manager;
    std::vector<ImportantNotificationEvent> events;
    std::vector<std::string> activations;
    int reservations = 0;

private:
    // Members are destroyed in reverse order once the destructor's body is done: the environment
    // goes before the work folder and the runtime folder, and by then the mounts below the root
    // are detached.
    HostRuntime runtime_;
    system_test::Folder work_;
    std::string root_;
    ScopedEnvironment environment_;
};

// Runs the Qt event loop in slices of about 10 ms until done() holds or the limit has passed. The
// condition is asked once more at the end, so one that came true in the last slice still counts.
// It must bear being called again after it has returned true.
bool restorePump(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Blocks until the work has ended, so the work may capture locals by reference. The calling thread
// handles no events meanwhile: work that waits for the main thread would hang, and an exception
// that leaves the work ends the program.
template <class Work>
void restoreOffMainThread(Work work) {
    std::thread(work).join();
}

MountedStorageRestoreRecord localRestoreRecord(const Uuid& identity, const std::string& path) {
    MountedStorageRestoreRecord record;
    record.kind = MountedStorageRestoreRecord::Kind::local;
    record.passwordIdentifier = identity;
    record.localPath = path;
    return record;
}

TEST(RestoreRealMounts, StartUpMountsTheStoragesWhosePasswordsOpenThemAndKeepsTheOther) {
    if (auto reason = restoreMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    RestoreRig rig(secrets);
    ASSERT_TRUE(rig.ready());

    struct Storage {
        std::string name;
        const char* password;
        std::string saved;
        std::string tree;
        std::unique_ptr<testing::PlaintextContainer> container;
        Uuid identity;
    };
    std::vector<Storage> storages;
    // The container of A opens with "pw-A", but another text is saved for it, while B and C have
    // their right passwords saved. The numbers checked below follow from this: 2 mounts, 1 failure
    // and 1 record left in the snapshot.
    storages.push_back({"A", "pw-A", "not the password", {}, nullptr, {}});
    storages.push_back({"B", "pw-B", "pw-B", {}, nullptr, {}});
    storages.push_back({"C", "pw-C", "pw-C", {}, nullptr, {}});
    std::vector<MountedStorageRestoreRecord> snapshot;
    for (Storage& storage : storages) {
        storage.tree = rig.sub("tree-" + storage.name);
        restoreTree(storage.tree, "content of " + storage.name);
        storage.container =
            restoreContainer(rig.sub(""), storage.tree, rig.sub(storage.name + ".tvc"), storage.password);
        ASSERT_TRUE(storage.container);
        // The fingerprint is taken from the container file, so it has to come after
        // restoreContainer(). The same identity then files the saved password and goes into the
        // snapshot record, which is how a record leads to its password.
        restoreOffMainThread([&] {
            storage.identity = StorageFileFingerprint(storage.container->path()).identifier();
            SavedPasswordStore::save(storage.saved, storage.identity, storage.name, storage.container->path());
        });
        snapshot.push_back(localRestoreRecord(storage.identity, storage.container->path()));
    }
    restoreOffMainThread([&] { RestoreSnapshotStore::replace(snapshot); });

    // Passwords and snapshot are stored by now; a manager started earlier could find an empty
    // snapshot and restore nothing.
    VolumeManager& manager = rig.makeManager();
    manager.start(true);
    ASSERT_TRUE(restorePump([&] { return !rig.events.empty(); })) << manager.log().toStdString();
    // The notification alone does not prove that start-up is over, so its tasks are awaited too
    // before the log is read. The lambda is a named variable because its coroutine reaches the
    // manager through the capture while it runs.
    auto startUpDone = [&manager]() -> QCoro::Task<bool> {
        co_await manager.awaitStartupTasks();
        co_return true;
    };
    ASSERT_TRUE(system_test::runTask(startUpDone()));
    const std::string log = manager.log().toStdString();

    // B and C are mounted and serve their trees; A is not.
    EXPECT_EQ(restoreLineCount(log, "restored local encrypted storage after clean disconnect"), 2u) << log;
    EXPECT_EQ(restoreLineCount(log, "could not restore encrypted storage: "), 1u) << log;
    ASSERT_EQ(manager.volumes().size(), 2u) << log;
    for (size_t index = 0; index < 2; ++index) {
        const MountedVolume& volume = manager.volumes()[index];
        // A is missing from the volumes, so the indexes differ by one: volume 0 is storage 1 (B)
        // and volume 1 is storage 2 (C). This also requires that the volumes keep the order of the
        // snapshot.
        const Storage& storage = storages[index + 1];
        EXPECT_EQ(volume.containerPath, storage.container->path());
        EXPECT_TRUE(volume.readOnly);
        EXPECT_EQ(testing::runProgram({"diff", "-r", volume.mountPoint, storage.tree}), 0) << volume.mountPoint;
    }
    // The kernel's table and the guard both give 2, as the manager's list does, so the failed
    // attempt on A left no mount behind.
    EXPECT_EQ(restoreMountsBelow(rig.root()).size(), 2u);
    EXPECT_EQ(rig.activations.size(), 2u);

    // One notification with the one failure, after the snapshot went back
    // holding only A.
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].kind, ImportantNotificationEvent::Kind::restorationFailed);
    EXPECT_EQ(rig.events[0].count, 1);
    std::vector<MountedStorageRestoreRecord> left;
    restoreOffMainThread([&] { left = RestoreSnapshotStore::load(); });
    EXPECT_EQ(left, std::vector<MountedStorageRestoreRecord>{snapshot[0]});
    // Another client of the Secret Service reads the same single record.
    const std::string tool = testing::findProgram("secret-tool");
    // The tool is optional: where it is not installed, this cross-check is left out and the test
    // still passes.
    if (!tool.empty()) {
        std::string stored;
        testing::runWithEnvironment({tool, "lookup", "service", std::string(RestoreSnapshotStore::service), "account",
                                     std::string(RestoreSnapshotStore::account)},
                                    secrets.environment(), "", &stored);
        // With exceptions turned off, text that is no JSON gives a discarded value. is_array() is
        // false for it, so the assertion fails and prints what was stored.
        const nlohmann::json parsed = nlohmann::json::parse(stored, nullptr, false);
        ASSERT_TRUE(parsed.is_array()) << stored;
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0]["passwordIdentifier"], storages[0].identity.text());
    }

    // Ejecting through the manager checks the ordinary way out; the rig's destructor would merely
    // detach the mounts.
    const std::vector<VolumeEjectFailure> failures = system_test::runTask(manager.ejectAll(std::nullopt, false));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(restoreMountsBelow(rig.root()).empty());
}

// A host that mounts a small read-only volume whose source reads as an
// older build's cloud mount; stopped and reaped by the destructor.
class LegacyCloudHost {
public:
    LegacyCloudHost(const std::string& source, const std::string& point) : point_(point) {
        std::filesystem::create_directories(point);
        std::string program = FAKE_TESSARINE_MOUNT_PATH;
        std::vector<char*> argv = {program.data(), const_cast<char*>(source.c_str()), const_cast<char*>(point.c_str()),
                                   nullptr};
        // A failed spawn leaves pid_ at -1, so ended() returns true and the destructor sends no
        // signal. A successful one says nothing about the mount yet, which is why the test waits
        // for mounted().
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~LegacyCloudHost() {
        // The mount is detached before the host is stopped, so it is not left in the table without
        // a process to serve it. The waitpid that follows blocks until the host is gone and reaps
        // it.
        if (mounted()) ::umount2(point_.c_str(), MNT_DETACH);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    LegacyCloudHost(const LegacyCloudHost&) = delete;
    LegacyCloudHost& operator=(const LegacyCloudHost&) = delete;

    bool mounted() const {
        // restoreMountsBelow() leaves out the folder it is given, so the parent is passed and the
        // exact point is looked for in the result.
        const auto points = restoreMountsBelow(std::filesystem::path(point_).parent_path().string());
        return std::find(points.begin(), points.end(), point_) != points.end();
    }
    // Whether the host ended by itself (the unmount ends it).
    bool ended() {
        // restorePump() asks again after the first true. Since pid_ is -1 by then, the repeat
        // answers without a second waitpid, and the destructor can't signal an unrelated process
        // that has been given the old number.
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

private:
    std::string point_;
    pid_t pid_ = -1;
};

TEST(RestoreRealMounts, StartUpUnmountsALegacyCloudMountAndForgetsItsRecords) {
    if (auto reason = restoreMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    RestoreRig rig(secrets);
    ASSERT_TRUE(rig.ready());

    const Uuid mountID = randomUuid();
    const Uuid namespaceID = randomUuid();
    // The space is worth keeping: mountinfo writes it as an octal escape, so the mount is found
    // only if the parser decodes the name.
    const std::string point = rig.root() + "/Cloud Vault";
    // The source carries the same mount ID as the descriptor written below, which ties the stored
    // record to this mount.
    LegacyCloudHost host("tessarine-cloud://mount/" + mountID.text(), point);
    ASSERT_TRUE(restorePump([&] { return host.mounted(); }, 30s)) << "the test host did not mount";

    const std::string descriptor = "{\"version\":1,\"mountID\":\"" + mountID.text() +
                                   "\",\"createdAt\":1,\"locator\":{\"provider\":\"box\",\"accountID\":\"a\","
                                   "\"fileID\":\"f\",\"displayName\":\"Cloud Vault\",\"size\":1}}";
    restoreOffMainThread([&] {
        KeychainBackend::shared().perform([&](KeychainItems& items) {
            items.write(kCloudMountService, mountID.text(), records::bytesOf(descriptor));
            // This item is filed under an ID that occurs nowhere in the mount or its descriptor,
            // so its removal can't come from matching the mount's ID.
            items.write(kCloudVolumeService, namespaceID.text(), records::bytesOf("{\"version\":1}"));
        });
    });

    VolumeManager& manager = rig.makeManager();
    manager.start(true);
    ASSERT_TRUE(restorePump([&] {
        return manager.log().contains(QStringLiteral("removed legacy cloud object mount"));
    })) << manager.log().toStdString();
    // The wait above looks for the message without its path, so a wrong path fails here at once
    // and not after the full time limit.
    EXPECT_TRUE(manager.log().contains(QString::fromStdString("removed legacy cloud object mount at " + point)));
    EXPECT_FALSE(host.mounted());
    // The host ends by itself some time after the unmount, so this is a wait and not a single
    // check.
    EXPECT_TRUE(restorePump([&] { return host.ended(); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(point)) << "the empty mount folder is removed";

    // The descriptor and, since nothing failed, every cloud-volume item are gone.
    auto cleanupDone = [&manager]() -> QCoro::Task<bool> {
        co_await manager.awaitStartupTasks();
        co_return true;
    };
    ASSERT_TRUE(system_test::runTask(cleanupDone()));
    // Starting at -1 keeps a count that was never taken apart from a real count of 0.
    int descriptors = -1, cloudVolumes = -1;
    restoreOffMainThread([&] {
        KeychainBackend::shared().perform([&](KeychainItems& items) {
            descriptors = items.count(kCloudMountService);
            cloudVolumes = items.count(kCloudVolumeService);
        });
    });
    EXPECT_EQ(descriptors, 0);
    EXPECT_EQ(cloudVolumes, 0);
}

}  // namespace
}  // namespace tessarine
