// The native route for a user without root: tessarine-mount, run as a local
// user of the test's own, mounts that user's ext4 container through the real
// protection service (on a private socket, polkit mocked on a private system
// bus), which attaches the decrypted image and mounts its volume read-only
// for the user; the eject leaves nothing, and a session whose owner was
// killed is recovered by the next mount. Containers the user may not have,
// and the service's refusals, are refused in words.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/native/native_route_texts.h"
#include "platform/files/volume_facts.h"
#include "tests/app/shell/end_to_end/mount_end_to_end_fixture.h"
#include "tests/guard/security/local_users.h"
#include "tests/support/mock_system_bus.h"
#include "tests/support/native_road_undo.h"
#include "tests/support/open_fuse_device.h"
#include "tests/support/process_files.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAction = "com.ombrix.tessarinemount.attach-native-image";

std::optional<MountEntry> mountAt(const std::string& point) {
    std::optional<MountEntry> found;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);)
        if (auto entry = parseMountInfoLine(line); entry && entry->mountPoint == point) found = entry;
    return found;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The loop devices whose backing file lies below `folder`.
std::vector<std::string> loopsBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored))
        if (testing::processFileText(entry.path().string() + "/loop/backing_file").starts_with(folder))
            found.push_back(entry.path().filename().string());
    return found;
}

class NativeUserMountEndToEnd : public MountEndToEnd {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        const std::string stem = "tnm" + std::to_string(::getpid());
        fuse_ = std::make_unique<testing::OpenFuseDevice>();
        owner_ = std::make_unique<testing::LocalUser>(stem + "a");
        other_ = std::make_unique<testing::LocalUser>(stem + "b");
    }
    static void TearDownTestSuite() {
        other_.reset();
        owner_.reset();
        fuse_.reset();
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control";
        if (::access("/usr/bin/pkcheck", X_OK) != 0) GTEST_SKIP() << "pkcheck (polkitd) is not installed";
        for (const char* tool : {"mkfs.ext4", "diff", "setpriv", "fusermount3"})
            if (!testing::programExists(tool)) GTEST_SKIP() << "needs " << tool;
        if (!bus_.skipReason().empty()) GTEST_SKIP() << bus_.skipReason();
        ASSERT_TRUE(bus_.failure().empty()) << bus_.failure();
        ASSERT_TRUE(owner_->made() && other_->made()) << "useradd failed";
        ASSERT_TRUE(fuse_->usable());
        ASSERT_TRUE(bus_.startTemplate("polkitd", kPolkitName));
        ASSERT_EQ(bus_.call(kPolkitName, kPolkitPath, "org.freedesktop.DBus.Mock.SetAllowed",
                            {std::string("['") + kAction + "']"}),
                  0);
        // Launched after the bus: the service's pkcheck finds the mock.
        MountEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The users reach the source tree, their folders and the test's store.
        ASSERT_EQ(::chmod(work.path.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(store.runtime().c_str(), 0711), 0);
        for (const testing::LocalUser* user : {owner_.get(), other_.get()})
            for (const std::string& folder : {home(*user), mountRoot(*user), data(*user), runtime(*user)}) {
                std::filesystem::create_directories(folder);
                ASSERT_EQ(::chown(folder.c_str(), user->uid(), user->gid()), 0);
                ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
            }
        undo = std::make_unique<testing::NativeRoadUndo>(guard->file("mnt"), container(*owner_));
    }
    void TearDown() override {
        if (guard) {
            for (const testing::LocalUser* user : {owner_.get(), other_.get()})
                testing::runProgram({"pkill", "-KILL", "-u", std::to_string(user->uid())});
        }
        undo.reset();
        MountEndToEnd::TearDown();
    }

    std::string home(const testing::LocalUser& user) const { return guard->file("home-" + user.name()); }
    std::string mountRoot(const testing::LocalUser& user) const { return guard->file("mnt/" + user.name()); }
    std::string data(const testing::LocalUser& user) const { return guard->file("data-" + user.name()); }
    std::string runtime(const testing::LocalUser& user) const { return store.runtime() + "/" + user.name(); }
    std::string container(const testing::LocalUser& user) const { return home(user) + "/Native.tvc"; }
    std::string sessionsFolder(const testing::LocalUser& user) const {
        return data(user) + "/com.ombrix.tessarinemount/NativeTVCSessions";
    }
    // The request IDs of the user's session records.
    std::vector<std::string> requestsOf(const testing::LocalUser& user) const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(sessionsFolder(user), ignored))
            if (entry.path().extension() == ".json") found.push_back(entry.path().stem().string());
        return found;
    }

    // An ext4 container of the source tree, the user's own with `mode`.
    void makeContainer(const testing::LocalUser& user, mode_t mode = 0600) const {
        testing::ChildOptions options;
        options.environment["TVM_PASSWORD"] = "pw";
        const std::string path = container(user);
        const testing::ChildRun made =
            testing::runChild(TESSARINE_FIXTURE_EXE, {"container", "--fs", "ext4", "--from", work.tree, path}, options);
        ASSERT_EQ(made.status, 0) << made.standardError;
        ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // A command as `user`, in that user's folders, against the test's service.
    testing::ChildRun as(const testing::LocalUser& user, std::vector<std::string> command) const {
        testing::ChildOptions options = childOptions();
        options.environment["HOME"] = home(user);
        options.environment["TESSARINE_MOUNT_ROOT"] = mountRoot(user);
        options.environment["XDG_DATA_HOME"] = data(user);
        options.environment["XDG_RUNTIME_DIR"] = runtime(user);
        options.environment["XDG_STATE_HOME"] = home(user) + "/.state";
        std::vector<std::string> arguments = {
            "--reuid", std::to_string(user.uid()), "--regid", std::to_string(user.gid()), "--clear-groups", "--"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return testing::runChild("/usr/bin/setpriv", arguments, options);
    }
    std::string mountedPoint(const testing::ChildRun& run) const {
        const std::string marker = "mounted at ";
        const auto at = run.standardOutput.rfind(marker);
        if (run.status != 0 || at == std::string::npos) return std::string();
        std::string point = run.standardOutput.substr(at + marker.size());
        while (!point.empty() && point.back() == '\n') point.pop_back();
        return point;
    }
    // Nothing of the road is left: no mount, loop device, lease flag or host.
    void expectNothingLeft(const testing::LocalUser& user) const {
        EXPECT_TRUE(testing::eventually([&] { return undo->leftovers().empty(); }, 90s)) << joined(undo->leftovers());
        EXPECT_TRUE(testing::eventually([&] { return loopsBelow(guard->file("")).empty(); }, 30s));
        EXPECT_TRUE(testing::eventually([&] { return hostsOf(container(user)).empty(); }, 60s));
        EXPECT_TRUE(testing::eventually([&] { return !guard_testing::flaggedImmutable(container(user), false); }));
        std::error_code ignored;
        EXPECT_TRUE(testing::eventually([&] { return std::filesystem::is_empty(mountRoot(user), ignored); }, 30s))
            << "a mount folder is left";
    }

    testing::MockSystemBus bus_;
    std::unique_ptr<testing::NativeRoadUndo> undo;
    static inline std::unique_ptr<testing::OpenFuseDevice> fuse_;
    static inline std::unique_ptr<testing::LocalUser> owner_;
    static inline std::unique_ptr<testing::LocalUser> other_;
};

// Ejected by the storage's path, and by the path of the volume the service
// mounted beside the service volume (known by the loop device mounted there
// and the session's record of the service's attachment).
TEST_F(NativeUserMountEndToEnd, AUserMountsTheirOwnExt4ContainerReadsItExactAndItsEjectLeavesNothing) {
    makeContainer(*owner_);
    for (const bool byInnerPath : {false, true}) {
        SCOPED_TRACE(byInnerPath ? "ejected by the inner mount's path" : "ejected by the storage's path");
        const testing::ChildRun run = as(*owner_, {TESSARINE_MOUNT_EXE, "--mount", container(*owner_)});
        const std::string point = mountedPoint(run);
        ASSERT_FALSE(point.empty()) << run.standardOutput << run.standardError << guard->log();
        EXPECT_EQ(std::filesystem::path(point).parent_path().string(), mountRoot(*owner_));

        const std::optional<MountEntry> mounted = mountAt(point);
        ASSERT_TRUE(mounted);
        EXPECT_EQ(mounted->fileSystemType, "ext4");
        EXPECT_TRUE(mounted->readOnly());
        EXPECT_TRUE(mounted->hasMountOption("nosuid") && mounted->hasMountOption("nodev"));
        EXPECT_TRUE(mounted->source.starts_with("/dev/loop")) << mounted->source;
        const testing::ChildRun read = as(*owner_, {"diff", "-r", "--exclude=lost+found", work.tree, point});
        EXPECT_EQ(read.status, 0) << read.standardOutput << read.standardError;
        EXPECT_TRUE(guard_testing::flaggedImmutable(container(*owner_), false)) << "the storage is not immutable";
        EXPECT_NE(as(*owner_, {"rm", "-f", container(*owner_)}).status, 0);

        const std::string target = byInnerPath ? point : container(*owner_);
        const testing::ChildRun eject = as(*owner_, {TESSARINE_MOUNT_EXE, "--eject", target});
        EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError << guard->log();
        EXPECT_TRUE(eject.standardOutput.ends_with("ejected " + target + "; native TVC session retired\n"))
            << eject.standardOutput;
        EXPECT_FALSE(mountAt(point));
        expectNothingLeft(*owner_);
    }
}

// Everything of the mount killed (the command has ended; its lifecycle owner
// is killed): the session stays served with nobody to close it. The next
// mount retires it first (the service detaches its attachment) and mounts
// anew; its eject leaves nothing.
TEST_F(NativeUserMountEndToEnd, TheNextMountRecoversASessionWhoseOwnerWasKilled) {
    makeContainer(*owner_);
    const testing::ChildRun run = as(*owner_, {TESSARINE_MOUNT_EXE, "--mount", container(*owner_)});
    const std::string first = mountedPoint(run);
    ASSERT_FALSE(first.empty()) << run.standardOutput << run.standardError << guard->log();
    const std::vector<std::string> sessions = requestsOf(*owner_);
    ASSERT_EQ(sessions.size(), 1u);
    const std::string killed = sessions.front();
    const std::vector<pid_t> owners = testing::lifecycleOwnersOf(killed, owner_->uid());
    ASSERT_EQ(owners.size(), 1u) << "the session's owner runs on after the command";
    for (const pid_t owner : owners) ::kill(owner, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return testing::lifecycleOwnersOf(killed, owner_->uid()).empty(); }));
    const testing::ChildRun stillRead = as(*owner_, {"diff", "-r", "--exclude=lost+found", work.tree, first});
    EXPECT_EQ(stillRead.status, 0) << "nothing closed the session: " << stillRead.standardOutput;

    const testing::ChildRun again = as(*owner_, {TESSARINE_MOUNT_EXE, "--mount", container(*owner_)});
    const std::string point = mountedPoint(again);
    ASSERT_FALSE(point.empty()) << again.standardOutput << again.standardError << guard->log();
    EXPECT_NE(testing::processFileText(sessionsFolder(*owner_) + "/" + killed + ".json").find("\"phase\":\"closed\""),
              std::string::npos);
    EXPECT_EQ(occurrences(guard->log(), "Native image detached for uid " + std::to_string(owner_->uid())), 1u)
        << guard->log();
    EXPECT_EQ(loopsBelow(guard->file("")).size(), 1u) << "the left attachment is still held";
    const testing::ChildRun read = as(*owner_, {"diff", "-r", "--exclude=lost+found", work.tree, point});
    EXPECT_EQ(read.status, 0) << read.standardOutput << read.standardError;

    const testing::ChildRun eject = as(*owner_, {TESSARINE_MOUNT_EXE, "--eject", container(*owner_)});
    EXPECT_EQ(eject.status, 0) << eject.standardOutput << eject.standardError << guard->log();
    expectNothingLeft(*owner_);
}

// A refusal of the service itself (polkit does not allow the attach) says
// why in words, never a bare code, and leaves nothing.
TEST_F(NativeUserMountEndToEnd, TheServicesRefusalIsToldInWordsAndLeavesNothing) {
    makeContainer(*owner_);
    ASSERT_EQ(bus_.call(kPolkitName, kPolkitPath, "org.freedesktop.DBus.Mock.SetAllowed", {"['']"}), 0);
    const testing::ChildRun run = as(*owner_, {TESSARINE_MOUNT_EXE, "--mount", container(*owner_)});
    EXPECT_NE(run.status, 0) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("error: "), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find(nativeServiceRefusalReason("notAuthorized")), std::string::npos)
        << run.standardOutput;
    EXPECT_EQ(run.standardOutput.find(std::strerror(EPERM)), std::string::npos) << run.standardOutput;
    expectNothingLeft(*owner_);
}

// Refused before anything is attached: another user's container (the
// service's own read check as the asking user), and the user's own that the
// user may not read.
TEST_F(NativeUserMountEndToEnd, AContainerTheUserMayNotReadIsRefusedAndLeavesNothing) {
    makeContainer(*owner_);
    struct Row {
        const char* what;
        const testing::LocalUser* user;
        mode_t mode;
    };
    const std::vector<Row> rows = {
        {"another user's container", other_.get(), 0600},
        {"the user's own container without read permission", owner_.get(), 0200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(::chmod(container(*owner_).c_str(), row.mode), 0);
        const testing::ChildRun run = as(*row.user, {TESSARINE_MOUNT_EXE, "--mount", container(*owner_)});
        EXPECT_NE(run.status, 0) << run.standardOutput;
        EXPECT_NE(run.standardOutput.find("error: "), std::string::npos) << run.standardOutput;
        expectNothingLeft(*row.user);
        EXPECT_TRUE(loopsBelow(guard->file("")).empty());
    }
}

}  // namespace
}  // namespace tessarine
