// The opening steps of a native session on the real components, as root: a
// container the fixture tool makes from a source tree, registered on the
// hand-over store of a private runtime directory, served by the build tree's
// tessarinefs with the lease activated by a protection service of the test's
// own, its decrypted image attached read-only and its inner volume mounted by
// the kernel; the mounted tree must be the source tree. Everything is undone
// whatever fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/clock.h"
#include "base/errors/error.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/host_runtime.h"
#include "tests/support/native_road.h"
#include "tests/support/scoped_environment.h"

namespace tessarine::testing {
namespace {

constexpr char kRoadPassword[] = "native road";

std::string realRoadSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes, attach loop devices and run the protection service";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    for (const char* tool : {"losetup", "blkid", "diff", "mount", "umount", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs"})
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

std::string roadFailureText(const std::exception_ptr& failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.errorDomain() + " " + std::to_string(error.errorCode()) + ": " + error.description();
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The value of a task of the protection operations; none when it failed.
template <class T>
QCoro::Task<std::optional<T>> roadSettled(QCoro::Task<T> task) {
    std::optional<T> value;
    try {
        value = co_await std::move(task);
    } catch (...) {
    }
    co_return value;
}

QCoro::Task<bool> roadSucceeded(QCoro::Task<void> task) {
    bool succeeded = true;
    try {
        co_await std::move(task);
    } catch (...) {
        succeeded = false;
    }
    co_return succeeded;
}

std::optional<MountEntry> roadMountAt(const std::string& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (auto entry = parseMountInfoLine(line); entry && entry->mountPoint == point) return entry;
    return std::nullopt;
}

std::string roadSysfsLine(const std::string& path) {
    std::string text;
    std::ifstream(path) >> text;
    return text;
}

bool roadFlagBecomes(const std::string& path, bool wanted) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (guard_testing::flaggedImmutable(path, false) == wanted) return true;
        ::usleep(20'000);
    }
    return false;
}

// A small tree with nested folders, an empty file, a name with spaces and
// non-ASCII letters, and a file larger than a few extents.
void writeRoadTree(const std::string& tree) {
    std::filesystem::create_directories(tree + "/folder/inner");
    std::ofstream(tree + "/note.txt") << "served through the native route\n";
    std::ofstream(tree + "/folder/empty.txt").close();
    std::ofstream(tree + "/folder/Grüße und Ähren.txt") << "ü\n";
    std::ofstream pattern(tree + "/folder/inner/pattern.bin", std::ios::binary);
    for (uint32_t i = 0; i < 700 * 1024 / 4; ++i) {
        const uint32_t word = i * 2654435761u;
        pattern.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
}

struct RoadRow {
    const char* fileSystem;
    bool blockTransport;
};

// The road of one row; the caller undoes what it opened.
void travelRoadRow(const RoadRow& row, const NativeRoadRequest& request, const std::string& tree,
                   const std::vector<std::string>& activated) {
    NativeRoadTravel travel;
    const std::exception_ptr failure = travelNativeRoad(request, travel);
    ASSERT_FALSE(failure) << roadFailureText(failure)
                          << (travel.log.empty() ? std::string() : "; last log line: " + travel.log.back());

    // The raw service volume: the module's type, read-only, not for browsing,
    // from the container or its transport device, protected by the lease.
    ASSERT_TRUE(travel.service);
    const std::string service = travel.service->url.path();
    EXPECT_EQ(service, request.mountRoot + "/Tessarine RAW " + travel.registration->requestID.text());
    const std::optional<MountEntry> serviceMount = roadMountAt(service);
    ASSERT_TRUE(serviceMount);
    EXPECT_EQ(serviceMount->fileSystemType, "fuse.tessarine");
    EXPECT_TRUE(serviceMount->readOnly());
    for (const char* option : {"noexec", "nosuid", "nodev"})
        EXPECT_TRUE(serviceMount->hasMountOption(option)) << option;
    EXPECT_EQ(serviceMount->source, row.blockTransport ? travel.transport->device : request.container);
    EXPECT_EQ(activated, std::vector<std::string>{service});
    EXPECT_TRUE(guard_testing::flaggedImmutable(request.container, false)) << "the lease protects the container";

    // The decrypted image: a read-only loop device over "disk.raw" holding the row's file system.
    ASSERT_TRUE(travel.image);
    const std::string name = travel.image->device.substr(travel.image->device.rfind('/') + 1);
    EXPECT_EQ(loopBackingFile(name), std::optional<std::string>(service + "/disk.raw"));
    EXPECT_EQ(roadSysfsLine("/sys/block/" + name + "/ro"), "1");
    std::string probed;
    EXPECT_EQ(runProgram({"blkid", "-p", "-o", "value", "-s", "TYPE", travel.image->device}, &probed), 0);
    EXPECT_EQ(probed, std::string(row.fileSystem) + "\n");

    // The inner volume at the base name's first folder, mounted by the
    // kernel read-only from the image, holding exactly the source tree
    // (mkfs.ext4 adds its lost+found).
    ASSERT_EQ(travel.volumes.size(), 1u);
    const std::string inner = travel.volumes[0].mountURL.path();
    EXPECT_EQ(inner, service + "/Data");
    const std::optional<MountEntry> innerMount = roadMountAt(inner);
    ASSERT_TRUE(innerMount);
    EXPECT_EQ(innerMount->fileSystemType, row.fileSystem);
    EXPECT_EQ(innerMount->source, travel.image->device);
    EXPECT_TRUE(innerMount->readOnly());
    for (const char* option : {"nosuid", "nodev"}) EXPECT_TRUE(innerMount->hasMountOption(option)) << option;
    // diff's complaints too: a status of 2 says only that it could not read.
    std::string differences;
    EXPECT_EQ(runProgram({"sh", "-c", "diff -r --exclude=lost+found \"$0\" \"$1\" 2>&1", tree, inner}, &differences), 0)
        << differences;
    EXPECT_EQ(differences, "");
}

TEST(NativeOpenRealRoad, EachInnerFileSystemIsServedMountedAndHoldsItsSourceTree) {
    if (const std::string reason = realRoadSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HostRuntime runtime("/dev/shm/tessarine-road-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    guard_testing::RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    const std::string mountRoot = guard.file("mnt");
    ScopedEnvironment environment;
    environment.set("TESSARINE_MOUNT_ROOT", mountRoot.c_str());
    environment.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
    const std::string tree = guard.file("tree");
    writeRoadTree(tree);
    TransportGuardVolumeOperations protection(
        std::make_shared<SocketGuardMountTransport>(guard.endpoint(), std::make_shared<LiveClock>()),
        /*readOnlySource=*/true);

    for (const RoadRow& row :
         {RoadRow{"ext4", false}, RoadRow{"xfs", false}, RoadRow{"btrfs", false}, RoadRow{"ext4", true}}) {
        SCOPED_TRACE(std::string(row.fileSystem) + (row.blockTransport ? " over a transport device" : ""));
        const std::string container =
            guard.file(std::string(row.fileSystem) + (row.blockTransport ? "-block" : "") + ".tvc");
        {
            ScopedEnvironment password("TVM_PASSWORD", kRoadPassword);
            ASSERT_EQ(
                runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", row.fileSystem, "--from", tree, container}), 0);
        }
        const std::optional<std::optional<StorageGuardMountLease>> reserved =
            QCoro::waitFor(roadSettled(protection.guardReserve(container)));
        ASSERT_TRUE(reserved && *reserved) << "the protection service reserves the container";
        const StorageGuardMountLease lease = **reserved;

        NativeRoadRequest request;
        request.container = container;
        request.password = kRoadPassword;
        request.mountRoot = mountRoot;
        request.host = TESSARINEFS_PATH;
        request.blockTransport = row.blockTransport;
        // The service answers the activation itself: a refusal fails the service mount.
        std::vector<std::string> activated;
        request.activateLease = [&protection, lease, &activated](std::string point) {
            activated.push_back(point);
            return protection.guardActivate(lease, std::move(point));
        };
        {
            NativeRoadUndo undo(mountRoot, container);
            travelRoadRow(row, request, tree, activated);
            undo.undo();
            EXPECT_EQ(undo.leftovers(), std::vector<std::string>{});
        }
        EXPECT_TRUE(QCoro::waitFor(roadSucceeded(protection.guardRelease(lease))));
        EXPECT_TRUE(roadFlagBecomes(container, false));
    }
}

}  // namespace
}  // namespace tessarine::testing
