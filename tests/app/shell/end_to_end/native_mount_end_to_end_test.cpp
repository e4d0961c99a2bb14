// The native route on the command line, as root: an ext4 container, which
// the file route cannot serve, is opened through the sector service, its
// decrypted image attached and its inner volume mounted by the kernel. The
// session's lifecycle owner outlives the command; an eject by the inner
// volume's path, or an unmount by hand, ends with the session retired and
// nothing of it left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/volume_facts.h"
#include "tests/app/shell/end_to_end/mount_end_to_end_fixture.h"
#include "tests/app/shell/end_to_end/mounting_child.h"
#include "tests/support/local_user.h"
#include "tests/support/native_road_undo.h"
#include "tests/support/process_files.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRetiredLine = "Lifecycle graph retired without password/context restoration\n";

class NativeMountEndToEnd : public MountEndToEnd {
protected:
    void SetUp() override {
        MountEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
        for (const char* tool : {"losetup", "mkfs.ext4", "diff"})
            if (!testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
        container = storage("Native.tvc");
        undo = std::make_unique<testing::NativeRoadUndo>(guard->file("mnt"), container);
        testing::ChildOptions options;
        options.environment["TVM_PASSWORD"] = "pw";
        const testing::ChildRun made = testing::runChild(
            TESSARINE_FIXTURE_EXE, {"container", "--fs", "ext4", "--from", work.tree, container}, options);
        ASSERT_EQ(made.status, 0) << made.standardError;
    }
    void TearDown() override {
        testing::stopLifecycleOwners(sessions());
        undo.reset();
        MountEndToEnd::TearDown();
    }

    std::string sessions() const { return guard->file("data") + "/com.ombrix.tessarinemount/NativeTVCSessions"; }
    std::string ownerLog(const std::string& request) const {
        return testing::processFileText(sessions() + "/" + request + ".owner.log");
    }
    // The inner volume's mount, checked: "<root>/Tessarine RAW <UUID>/Native",
    // ext4 and read-only, holding the source tree. Answers the request ID.
    std::string checkInnerVolume(const std::string& point) const {
        const std::filesystem::path inner(point), raw = inner.parent_path();
        EXPECT_EQ(raw.parent_path().string(), guard->file("mnt"));
        EXPECT_EQ(inner.filename().string(), "Native");
        const std::string rawName = raw.filename().string();
        EXPECT_TRUE(rawName.starts_with("Tessarine RAW ")) << rawName;
        std::optional<MountEntry> mounted;
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);)
            if (auto entry = parseMountInfoLine(line); entry && entry->mountPoint == point) mounted = entry;
        EXPECT_TRUE(mounted && mounted->fileSystemType == "ext4" && mounted->readOnly());
        std::string differences;
        EXPECT_EQ(testing::runProgram({"diff", "-r", "--exclude=lost+found", work.tree, point}, &differences), 0)
            << differences;
        return rawName.substr(std::string("Tessarine RAW ").size());
    }
    // The session is retired and nothing of it is left: owner, mounts, loop
    // devices, hosts, mount folders, store items and the protection flag.
    void expectRetired(const std::string& request) const {
        // Generous: on a loaded machine the owner's last steps after the
        // eject (detach, host exit) take far longer than alone.
        EXPECT_TRUE(testing::eventually([&] { return ownerLog(request).ends_with(kRetiredLine); }, 90s))
            << ownerLog(request);
        EXPECT_TRUE(testing::eventually([&] { return testing::lifecycleOwnersOf(request).empty(); }, 90s))
            << "the owner still runs";
        EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
        expectNothingLeftOf(container);
        EXPECT_TRUE(store.items().empty()) << joined(store.items());
        EXPECT_NE(testing::processFileText(sessions() + "/" + request + ".json").find("\"phase\":\"closed\""),
                  std::string::npos);
        EXPECT_TRUE(testing::eventually([&] { return !guard_testing::flaggedImmutable(container, false); }));
    }

    std::string container;
    std::unique_ptr<testing::NativeRoadUndo> undo;
};

TEST_F(NativeMountEndToEnd, TheOwnerOutlivesTheCommandAndAnEjectByTheInnerPathRetiresTheSession) {
    const std::string point = mount(container);
    ASSERT_FALSE(point.empty());
    const std::string request = checkInnerVolume(point);
    EXPECT_EQ(testing::lifecycleOwnersOf(request).size(), 1u) << "the session's owner runs on after the command";
    EXPECT_TRUE(guard_testing::flaggedImmutable(container, false));

    const testing::ChildRun eject = command({"--eject", point});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    EXPECT_TRUE(eject.standardOutput.ends_with("ejected " + point + "; native TVC session retired\n"))
        << eject.standardOutput;
    expectRetired(request);
}

// As when the terminal the mount was made in closes: its job's process group
// gets SIGHUP. The owner has a session of its own and goes on; the volume
// still reads, and the eject by the storage's own path retires it all.
TEST_F(NativeMountEndToEnd, TheOwnerOutlivesAHangUpAndTheStoragesEjectRetiresTheSession) {
    testing::ChildOptions job = childOptions();
    job.ownProcessGroup = true;
    pid_t group = -1;
    const std::string point = mount(container, job, &group);
    ASSERT_FALSE(point.empty());
    const std::string request = checkInnerVolume(point);
    const std::vector<pid_t> owners = testing::lifecycleOwnersOf(request);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(::getsid(owners.front()), owners.front()) << "the owner leads a session of its own";
    ::kill(-group, SIGHUP);  // ESRCH once the group is empty, as it should be
    ::kill(owners.front(), SIGHUP);
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", "--exclude=lost+found", work.tree, point}, &differences), 0)
        << differences;
    EXPECT_EQ(testing::lifecycleOwnersOf(request), owners) << "the owner ignores the hang-up";

    const testing::ChildRun eject = command({"--eject", container});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    EXPECT_TRUE(eject.standardOutput.ends_with("ejected " + container + "; native TVC session retired\n"))
        << eject.standardOutput;
    expectRetired(request);
}

// Everything of the mount killed (the command, then its owner): the session
// stays served with nobody to close it. The next mount of the same storage
// retires it first and mounts anew; its eject leaves nothing.
TEST_F(NativeMountEndToEnd, TheNextMountRecoversASessionWhoseOwnerWasKilled) {
    const std::string first = mount(container);
    ASSERT_FALSE(first.empty());
    const std::string killed = checkInnerVolume(first);
    for (const pid_t owner : testing::lifecycleOwnersOf(killed)) ::kill(owner, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return testing::lifecycleOwnersOf(killed).empty(); }));
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", "--exclude=lost+found", work.tree, first}, &differences), 0)
        << "nothing closed the session: " << differences;

    const std::string again = mount(container);
    ASSERT_FALSE(again.empty());
    const std::string request = checkInnerVolume(again);
    EXPECT_NE(request, killed);
    EXPECT_NE(testing::processFileText(sessions() + "/" + killed + ".json").find("\"phase\":\"closed\""),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(first));

    const testing::ChildRun eject = command({"--eject", container});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    expectRetired(request);
}

// Root mounts for the user sudo ran for: that user enters the inner volume
// and reads it; another user is kept out at the service volume's root.
TEST_F(NativeMountEndToEnd, UnderSudoTheInvokingUserReadsTheVolumeAndNobodyElse) {
    if (!testing::programExists("setpriv")) GTEST_SKIP() << "needs setpriv";
    const std::string stem = "tnu" + std::to_string(::getpid());
    const testing::LocalUser owner(stem + "a"), other(stem + "b");
    ASSERT_TRUE(owner.made() && other.made());
    // The test's service folder is the mount root's parent: let users through.
    const std::string folder = std::filesystem::path(guard->file("mnt")).parent_path().string();
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);

    testing::ChildOptions options = childOptions();
    options.environment["SUDO_USER"] = owner.name();
    options.environment["SUDO_UID"] = std::to_string(owner.uid());
    options.environment["SUDO_GID"] = std::to_string(owner.gid());
    const std::string point = mount(container, options);
    ASSERT_FALSE(point.empty());
    const std::string request = checkInnerVolume(point);

    auto as = [](const testing::LocalUser& user, std::vector<std::string> command, std::string* output) {
        std::vector<std::string> argv = {
            "setpriv",        "--reuid", std::to_string(user.uid()), "--regid", std::to_string(user.gid()),
            "--clear-groups", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return testing::runProgram(argv, output);
    };
    std::string read, refused;
    EXPECT_EQ(as(owner, {"cat", point + "/Documents/notes/a long file name with spaces.txt"}, &read), 0) << read;
    EXPECT_EQ(read, testing::processFileText(work.tree + "/Documents/notes/a long file name with spaces.txt"));
    EXPECT_NE(as(other, {"sh", "-c", "ls -- \"$0\" 2>&1", point}, &refused), 0);
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;

    const testing::ChildRun eject = command({"--eject", container});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    expectRetired(request);
}

TEST_F(NativeMountEndToEnd, AnUnmountByHandLetsTheOwnerRetireTheSession) {
    const std::string point = mount(container);
    ASSERT_FALSE(point.empty());
    const std::string request = checkInnerVolume(point);
    EXPECT_EQ(ownerLog(request), "") << "the owner writes nothing while the volume stays mounted";
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    expectRetired(request);
}

// The same container opened by an application that stays running (the
// orphan mount child, which is also the owner's executable).
class NativeMountOfARunningApplication : public NativeMountEndToEnd {
protected:
    std::string guardClient() const override { return ORPHAN_MOUNT_CHILD_EXE; }
};

TEST_F(NativeMountOfARunningApplication, AKilledApplicationLeavesTheRetirementToTheOwner) {
    testing::MountingChild application(container, childOptions());
    const std::string point = application.mountPoint();
    ASSERT_FALSE(point.empty()) << application.output();
    const std::string request = checkInnerVolume(point);
    application.kill();
    EXPECT_EQ(testing::lifecycleOwnersOf(request).size(), 1u) << "the owner outlives the application";
    std::string differences;
    EXPECT_EQ(testing::runProgram({"diff", "-r", "--exclude=lost+found", work.tree, point}, &differences), 0)
        << differences;
    EXPECT_EQ(ownerLog(request), "") << "the owner writes nothing while the volume stays mounted";
    ASSERT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
    expectRetired(request);
}

TEST_F(NativeMountOfARunningApplication, AnEjectByTheInnerPathLetsTheApplicationCloseItsSession) {
    testing::MountingChild application(container, childOptions());
    const std::string point = application.mountPoint();
    ASSERT_FALSE(point.empty()) << application.output();
    const std::string request = checkInnerVolume(point);

    const testing::ChildRun eject = command({"--eject", point});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError;
    EXPECT_TRUE(eject.standardOutput.ends_with("ejected " + point + "; native TVC session retired\n"))
        << eject.standardOutput;
    // The application closed the session itself: its owner left without a line.
    EXPECT_TRUE(testing::eventually([&] { return testing::lifecycleOwnersOf(request).empty(); }));
    EXPECT_EQ(ownerLog(request), "");
    EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
    expectNothingLeftOf(container);
    EXPECT_TRUE(store.items().empty()) << joined(store.items());
    EXPECT_TRUE(testing::eventually([&] { return !guard_testing::flaggedImmutable(container, false); }));
}

}  // namespace
}  // namespace tessarine
