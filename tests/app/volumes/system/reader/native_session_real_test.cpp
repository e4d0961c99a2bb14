// A whole native session on the real components, as root, through a volume
// manager bound as the shipped one is: an ext4 container mounted with
// mountLocalStorage (the file route cannot serve it), its inner volume
// holding the source tree, the session's stages in the activity log, and an
// eject that closes the session, lets its lifecycle owner (the shipped
// command line in its owner mode) go right after its handshake and leaves
// nothing of the session behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/clock.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "platform/files/volume_facts.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/native_road_undo.h"
#include "tests/support/process_files.h"
#include "tests/support/scoped_environment.h"

namespace tessarine::testing {
namespace {

// Used twice, and both uses must agree: the fixture tool gets it through TVM_PASSWORD when it
// makes the container, and the mount request carries it to open that container.
constexpr char kSessionPassword[] = "whole session";

// Returns the first requirement that is not met, or an empty string when the test can run.
std::string sessionSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes, attach loop devices and run the protection service";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    for (const char* tool : {"losetup", "diff", "mkfs.ext4"})
        if (!programExists(tool)) return std::string("needs ") + tool;
    return {};
}

struct Settled {
    std::optional<MountedVolume> volume;
    std::exception_ptr failure;
};

// Turns the outcome into a value: either volume or failure is set. The manager is held by
// reference and must outlive the task, which holds here because the test blocks in waitFor.
QCoro::Task<Settled> settledMount(VolumeManager& manager, LocalMountRequest request) {
    Settled settled;
    try {
        settled.volume = co_await manager.mountLocalStorage(std::move(request));
    } catch (...) {
        settled.failure = std::current_exception();
    }
    co_return settled;
}

// A task's exception can only travel wrapped.
struct Ejected {
    std::exception_ptr failure;
};

// Takes the volume by value, so the task has its own copy while the manager drops the volume from
// its list.
QCoro::Task<Ejected> settledEject(VolumeManager& manager, MountedVolume volume) {
    Ejected ejected;
    try {
        co_await manager.eject(std::move(volume), false);
    } catch (...) {
        ejected.failure = std::current_exception();
    }
    co_return ejected;
}

// A null pointer gives an empty text, so this can be streamed into an assertion without checking
// first whether there was a failure.
std::string failureText(const std::exception_ptr& failure) { return failure ? describeError(failure) : ""; }

TEST(NativeSessionRealRoad, AMountThroughTheManagerIsServedAndItsEjectLeavesNothing) {
    if (const std::string reason = sessionSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    HostRuntime runtime("/dev/shm/tessarine-session-XXXXXX");
    ASSERT_TRUE(runtime.ready());
    guard_testing::RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    const std::string mountRoot = guard.file("mnt");
    // Must name the folder the session uses below XDG_DATA_HOME, because the checks after the
    // eject read the session's record and its owner's log from here.
    const std::string sessions = guard.file("data") + "/com.ombrix.tessarinemount/NativeTVCSessions";
    ScopedEnvironment environment;
    // The variables are set before the manager is built and stay set until the test ends, so
    // mounts and session records land in the guard's private folder.
    environment.set("TESSARINE_MOUNT_ROOT", mountRoot.c_str());
    environment.set("TESSARINE_FS_EXE", TESSARINEFS_PATH);
    environment.set("XDG_DATA_HOME", guard.file("data").c_str());

    const std::string tree = guard.file("tree"), container = guard.file("Session.tvc");
    std::filesystem::create_directories(tree + "/folder");
    std::ofstream(tree + "/note.txt") << "a whole session\n";
    std::ofstream(tree + "/folder/Grüße.txt") << "ü\n";
    {
        ScopedEnvironment password("TVM_PASSWORD", kSessionPassword);
        ASSERT_EQ(runProgram({TESSARINE_FIXTURE_EXE, "container", "--fs", "ext4", "--from", tree, container}), 0);
    }
    // Both helpers are declared before the manager and after the guard. Locals are destroyed in
    // reverse order, so the manager goes first and the cleanup then runs while the protection
    // service still exists.
    NativeRoadUndo undo(mountRoot, container);
    const LifecycleOwnersStopped owners(sessions);

    LiveSystemOptions options;
    options.recentContainersFile = guard.file("recent.json");
    options.defaults.emplace(std::filesystem::path(guard.file("defaults.json")));
    bindLiveMounts(options);
    options.guard = std::make_shared<TransportGuardVolumeOperations>(
        std::make_shared<SocketGuardMountTransport>(guard.endpoint(), std::make_shared<LiveClock>()),
        /*readOnlySource=*/true);
    options.nativeOpenHooksBound = true;
    VolumeManager::Environment managerEnvironment;
    managerEnvironment.defaults.emplace(std::filesystem::path(guard.file("manager-defaults.json")));
    std::unique_ptr<VolumeManager> manager = makeNativeBoundVolumeManager(
        std::move(options), [](const ImportantNotificationEvent&) {}, std::move(managerEnvironment),
        TESSARINE_MOUNT_EXE);

    LocalMountRequest request;
    request.url = StorageURL::fileURL(container);
    request.path = container;
    request.password = kSessionPassword;
    request.readOnly = true;
    request.reveal = false;
    const Settled mounted = QCoro::waitFor(settledMount(*manager, std::move(request)));
    ASSERT_FALSE(mounted.failure) << failureText(mounted.failure) << "\n" << manager->log().toStdString();
    ASSERT_TRUE(mounted.volume);

    // "<root>/Tessarine RAW <UUID>/Session", ext4, read-only, the source tree.
    const std::filesystem::path inner(mounted.volume->mountPoint);
    // The folder above the inner volume carries the request ID: "Tessarine RAW " is 14 characters,
    // and what follows is the ID. The log lines, the owner process and the record files are all
    // looked up by it.
    const std::string rawName = inner.parent_path().filename().string();
    // Has to stop the test on failure, since substr throws when the name is shorter than the
    // prefix.
    ASSERT_TRUE(rawName.starts_with("Tessarine RAW ")) << inner;
    const std::string requestID = rawName.substr(std::string("Tessarine RAW ").size());
    EXPECT_EQ(inner.parent_path().parent_path().string(), mountRoot);
    EXPECT_EQ(inner.filename().string(), "Session");
    std::optional<MountEntry> innerMount;
    std::ifstream table("/proc/self/mountinfo");
    // The loop does not stop at a match, so if several entries share the mount point the last one
    // in the table is kept.
    for (std::string line; std::getline(table, line);)
        if (auto entry = parseMountInfoLine(line); entry && entry->mountPoint == inner.string()) innerMount = entry;
    ASSERT_TRUE(innerMount);
    EXPECT_EQ(innerMount->fileSystemType, "ext4");
    EXPECT_TRUE(innerMount->readOnly());
    std::string differences;
    // mkfs.ext4 creates lost+found in the new file system and the source tree has none, so it is
    // left out of the comparison.
    EXPECT_EQ(runProgram({"diff", "-r", "--exclude=lost+found", tree, inner.string()}, &differences), 0) << differences;

    // The stages in the order the session reached them.
    const std::string log = manager->log().toStdString();
    size_t at = 0;
    // Each search starts where the previous stage was found, so a stage logged too early is not
    // accepted. The newline closes the pattern, which keeps a longer stage name from matching a
    // shorter one.
    for (const char* stage : {"registering", "mountingService", "attachingImage", "mountingNativeVolumes", "mounted"}) {
        const size_t found = log.find("native TVC request=" + requestID + " stage=" + stage + "\n", at);
        ASSERT_NE(found, std::string::npos) << stage << " in order in:\n" << log;
        at = found;
    }
    // One owner and a flagged container while mounted give the later checks their meaning: after
    // the eject the owner must be gone and the flag cleared.
    EXPECT_EQ(lifecycleOwnersOf(requestID).size(), 1u);
    EXPECT_TRUE(guard_testing::flaggedImmutable(container, false));

    const std::exception_ptr ejected = QCoro::waitFor(settledEject(*manager, *mounted.volume)).failure;
    EXPECT_FALSE(ejected) << failureText(ejected) << "\n" << manager->log().toStdString();
    EXPECT_TRUE(manager->volumes().empty());
    // This is a plain text search, so it relies on the record being written without spaces around
    // the colon.
    EXPECT_NE(processFileText(sessions + "/" + requestID + ".json").find("\"phase\":\"closed\""), std::string::npos);
    // The owner saw the session closed: gone at once, without a line.
    EXPECT_TRUE(eventually([&] { return lifecycleOwnersOf(requestID).empty(); }));
    EXPECT_EQ(processFileText(sessions + "/" + requestID + ".owner.log"), "");
    EXPECT_EQ(undo.leftovers(), std::vector<std::string>{});
    std::error_code ignored;
    // On an error is_empty returns false, so a mount root that is missing or cannot be read fails
    // this check as well.
    EXPECT_TRUE(std::filesystem::is_empty(mountRoot, ignored)) << "a mount folder is left";
    std::vector<std::string> items;
    // Here an error works the other way: a store folder that cannot be opened gives an end
    // iterator, and the list stays empty.
    for (const auto& item : std::filesystem::recursive_directory_iterator(runtime.keychainStore(), ignored))
        if (item.is_regular_file(ignored)) items.push_back(item.path().string());
    EXPECT_EQ(items, std::vector<std::string>{}) << "items left in the hand-over store";
    // Polled, because the flag may be cleared a little after the eject has returned.
    EXPECT_TRUE(eventually([&] { return !guard_testing::flaggedImmutable(container, false); }));
}

}  // namespace
}  // namespace tessarine::testing
