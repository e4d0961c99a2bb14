// "--tvc-lifecycle-p4" as root, driven from outside as its test driver is:
// the work folder below /var/tmp/TVM-TVC-P4- with the committed fixture, the
// harness started with the password on standard input, "checkpoint.json"
// watched with inotify, then the process killed at its stage or
// "deliver-result" created. Whatever a scenario leaves (the killed run's
// session, its lifecycle owner, mounts and loop devices) is undone when the
// test ends, and the next test first checks that nothing is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/loop_devices.h"
#include "platform/files/volume_facts.h"
#include "tests/app/shell/child_process.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/host_runtime.h"
#include "tests/support/loop_mount.h"
#include "tests/support/native_p4_fixture.h"
#include "tests/support/native_road_undo.h"

namespace tessarine::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kP4Prefix = "/var/tmp/TVM-TVC-P4-";

std::string p4FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Loop devices over a file of a harness work folder.
std::vector<std::string> p4LoopDevices() {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("loop")) continue;
        if (const auto file = loopBackingFile(name); file && file->starts_with(kP4Prefix))
            found.push_back("/dev/" + name + " " + *file);
    }
    return found;
}

// One harness process: standard output and error go to files, the password
// line to standard input. Killed when it goes, unless it has ended.
class HarnessProcess {
public:
    HarnessProcess(const std::vector<std::string>& arguments, const ChildOptions& options, const std::string& output) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> texts{TESSARINE_MOUNT_FULL_EXE};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = childEnvironment(options);
        std::vector<char*> envp;
        for (auto& text : environment) envp.push_back(text.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, TESSARINE_MOUNT_FULL_EXE, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        const std::string line = std::string(kNativeP4FixturePassword) + "\n";
        if (pid_ > 0 && ::write(input[1], line.data(), line.size()) < 0) kill();
        ::close(input[1]);
    }
    ~HarnessProcess() { kill(); }
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || status_) return false;
        int wait = 0;
        if (::waitpid(pid_, &wait, WNOHANG) != pid_) return true;
        status_ = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
        return false;
    }
    // The exit status, waiting at most `limit`; none while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        eventually([&] { return !running(); }, limit);
        return status_;
    }
    void kill() {
        if (!running()) return;
        ::kill(pid_, SIGKILL);
        int wait = 0;
        ::waitpid(pid_, &wait, 0);
        status_ = 128 + SIGKILL;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The evidence once "checkpoint.json" appears in `root`, watched with
// inotify; none when the process ends first or nothing comes in time.
std::optional<nlohmann::json> awaitEvidence(const std::string& root, HarnessProcess& harness,
                                            std::chrono::seconds limit = 120s) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return std::nullopt;
    ::inotify_add_watch(watch, root.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const std::string path = root + "/checkpoint.json";
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<nlohmann::json> evidence;
    while (!evidence && std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) {
            evidence = nlohmann::json::parse(p4FileText(path), nullptr, false);
            if (evidence->is_discarded()) evidence.reset();
            break;
        }
        if (!harness.running()) break;
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 200) > 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return evidence;
}

std::string p4SkipReason() {
    if (::geteuid() != 0) return "needs root to mount, attach loop devices and run the protection service";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    if (!programExists("losetup")) return "needs losetup";
    return {};
}

// The clean-up no scenario can skip, in the order it runs when the test ends:
// the harness killed, its lifecycle owners given time and then stopped, the
// kernel's mounts and the loop devices below the test's folders undone with
// the service mounts and their hosts, the protection service's flags
// released (--release-all), then the work folder and the runtime folder
// (hand-over items) removed.
class NativeP4Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = p4SkipReason(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_EQ(p4LoopDevices(), std::vector<std::string>{}) << "an earlier test left loop devices";
        runtime = std::make_unique<HostRuntime>("/dev/shm/tessarine-p4-XXXXXX");
        ASSERT_TRUE(runtime->ready());
        guard = std::make_unique<guard_testing::RunningGuard>(TESSARINE_MOUNT_FULL_EXE);
        ASSERT_TRUE(guard->ready()) << guard->log();
        newWorkFolder();
    }
    void TearDown() override {
        harness.reset();
        // A killed run's owner retires what it can on its own.
        std::error_code ignored;
        if (guard) {
            eventually([&] { return noOwnerRuns(); }, 30s);
            stopLifecycleOwners(sessions());
        }
        if (undo) {
            undo->undo();
            for (const std::string& left : p4LoopDevices()) {
                const std::string device = left.substr(0, left.find(' '));
                detachLoopServing(device, left.substr(left.find(' ') + 1));
            }
            EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
        }
        undo.reset();
        // After --release-all: a file the service still flags cannot go.
        guard.reset();
        for (const std::string& folder : roots) std::filesystem::remove_all(folder, ignored);
        runtime.reset();
    }

    // A fresh work folder with its own fixture for each run: the service may
    // still be letting go of the previous run's file.
    void newWorkFolder() {
        char pattern[] = "/var/tmp/TVM-TVC-P4-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        roots.push_back(root);
        writeNativeP4Fixture(root + "/case.tvc");
        undo = std::make_unique<NativeRoadUndo>(guard->file("mnt"), root + "/case.tvc");
    }

    std::string sessions() const { return guard->file("data") + "/com.ombrix.tessarinemount/NativeTVCSessions"; }
    bool noOwnerRuns() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(sessions(), ignored))
            if (entry.path().extension() == ".json" && !lifecycleOwnersOf(entry.path().stem().string()).empty())
                return false;
        return true;
    }
    ChildOptions childOptions() const {
        ChildOptions options;
        options.environment = {{"TESSARINE_GUARD_SOCKET", guard->socket()},
                               {"TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY)},
                               {"TESSARINE_MOUNT_ROOT", guard->file("mnt")},
                               {"TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH)},
                               {"XDG_RUNTIME_DIR", runtime->path()},
                               {"XDG_DATA_HOME", guard->file("data")},
                               {"TVM_PASSWORD", std::nullopt}};
        return options;
    }
    void start(const std::string& stage, bool block = false) {
        std::vector<std::string> arguments{"--tvc-lifecycle-p4", root, stage};
        if (block) arguments.push_back("--block-transport");
        harness = std::make_unique<HarnessProcess>(arguments, childOptions(), output());
        ASSERT_GT(harness->pid(), 0);
    }
    std::string output() const { return guard->file("harness.out"); }
    std::string said() const { return p4FileText(output()); }
    // The audit of a session from its record. A run killed before the
    // session recorded its registration leaves a record without one: the
    // registration the evidence carries stands in as the retired one.
    ChildRun audit(const std::string& request, const nlohmann::json& evidence) const {
        nlohmann::json record = nlohmann::json::parse(p4FileText(sessions() + "/" + request + ".json"), nullptr, false);
        if (record.is_object() && !record.contains("registration") && !record.contains("retiredRegistration") &&
            evidence.contains("registration"))
            record["retiredRegistration"] = evidence["registration"];
        ChildOptions options = childOptions();
        options.standardInput = record.dump();
        return runChild(TESSARINE_MOUNT_FULL_EXE, {"--audit-native-tvc", request}, options);
    }

    std::unique_ptr<HostRuntime> runtime;
    std::unique_ptr<guard_testing::RunningGuard> guard;
    std::vector<std::string> roots;
    std::string root;
    std::unique_ptr<NativeRoadUndo> undo;
    std::unique_ptr<HarnessProcess> harness;
};

// The start-up refusals through the full edition's entry: a stage in another
// letter case before any folder is looked at, a root outside the prefix, a
// folder open to its group, a fixture with one byte changed. Each ends with
// the harness's failure line and exit 1, and nothing in the folder changes.
TEST(NativeP4StartUpMode, RefusalsEndWithTheFailureLine) {
    char pattern[] = "/var/tmp/TVM-TVC-P4-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    struct Removed {
        std::string root;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    } removed{root};
    writeNativeP4Fixture(root + "/case.tvc");
    struct Row {
        const char* what;
        std::string root;
        const char* stage;
        std::function<void()> arrange;
        int code;
    } rows[] = {
        {"stage in capitals", "/nonexistent/TVM-TVC-P4-x", "Late-Cancel", [] {}, EINVAL},
        {"root without the dash", "/var/tmp/TVM-TVC-P4", "late-cancel", [] {}, EINVAL},
        {"root with ..", root + "/..", "registered", [] {}, EINVAL},
        {"folder open to its group", root, "registered", [&] { ::chmod(root.c_str(), 0750); }, EPERM},
        {"one byte changed", root, "registered",
         [&] {
             ::chmod(root.c_str(), 0700);
             std::fstream fixture(root + "/case.tvc", std::ios::in | std::ios::out | std::ios::binary);
             fixture.seekg(4096);
             const char byte = char(fixture.get());
             fixture.seekp(4096);
             fixture.put(char(~byte));
         },
         EPERM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.arrange();
        ChildOptions options;
        options.standardInput = std::string(kNativeP4FixturePassword) + "\n";
        const ChildRun run = runChild(TESSARINE_MOUNT_FULL_EXE, {"--tvc-lifecycle-p4", row.root, row.stage}, options);
        EXPECT_EQ(run.status, 1) << run.standardError;
        EXPECT_EQ(run.standardOutput,
                  "P4 diagnostic: domain=NSPOSIXErrorDomain code=" + std::to_string(row.code) + "\n");
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{"case.tvc"});
    }
}

// Each stage writes its evidence where it acts, with what the session had
// published by then; the driver kills the run there, unmounts an inner volume
// left mounted, and the lifecycle owner retires the rest: the audit of the
// session then finds nothing.
TEST_F(NativeP4Scenario, AKilledRunAtEachStageLeavesItsEvidenceAndTheOwnerRetiresTheRest) {
    struct Row {
        const char* stage;
        bool block;
        bool registration;
        bool transport;
    } rows[] = {
        {"registered", false, true, false},      {"transport-attached", true, true, true},
        {"service-mounted", false, true, false}, {"image-attached", false, true, false},
        {"native-mounted", false, true, false},  {"image-detached", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stage);
        if (&row != rows) newWorkFolder();
        start(row.stage, row.block);
        const std::optional<nlohmann::json> evidence = awaitEvidence(root, *harness);
        ASSERT_TRUE(evidence) << said() << guard->log();
        EXPECT_EQ(evidence->value("stage", ""), row.stage);
        EXPECT_EQ(evidence->value("actualEffect", ""), row.stage);
        EXPECT_EQ(evidence->value("pid", 0), harness->pid());
        EXPECT_EQ(evidence->value("source", ""), root + "/case.tvc");
        EXPECT_EQ(evidence->contains("registration"), row.registration) << evidence->dump();
        EXPECT_EQ(evidence->contains("transportIdentity"), row.transport) << evidence->dump();
        const std::string request = evidence->value("requestID", "");
        harness->kill();

        // An inner volume the kernel still serves is the driver's to unmount.
        std::ifstream table("/proc/self/mountinfo");
        for (std::string line; std::getline(table, line);)
            if (auto entry = parseMountInfoLine(line); entry && entry->mountPoint.starts_with(guard->file("mnt")) &&
                                                       !entry->fileSystemType.starts_with("fuse"))
                ::umount2(entry->mountPoint.c_str(), MNT_DETACH);
        EXPECT_TRUE(eventually([&] { return lifecycleOwnersOf(request).empty(); }, 60s)) << "the owner still runs";
        const ChildRun audited = audit(request, *evidence);
        EXPECT_EQ(audited.status, 0) << audited.standardOutput << audited.standardError
                                     << p4FileText(sessions() + "/" + request + ".json");
        const nlohmann::json items = nlohmann::json::parse(audited.standardOutput, nullptr, false);
        ASSERT_TRUE(items.is_object()) << audited.standardOutput;
        for (const auto& [name, left] : items.items()) EXPECT_FALSE(left.get<bool>()) << name;
        EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
    }
}

// The reservation's stage writes the lease it holds; once the run is killed
// the protection service lets the dead process's lease go.
TEST_F(NativeP4Scenario, AKilledRunAtTheReservationLeavesItsLeaseToTheService) {
    start("source-reserved");
    const std::optional<nlohmann::json> evidence = awaitEvidence(root, *harness);
    ASSERT_TRUE(evidence) << said() << guard->log();
    EXPECT_EQ(evidence->value("stage", ""), "source-reserved");
    EXPECT_EQ(evidence->value("pid", 0), harness->pid());
    EXPECT_EQ(evidence->value("source", ""), root + "/case.tvc");
    ASSERT_TRUE(evidence->contains("lease")) << evidence->dump();
    EXPECT_TRUE((*evidence)["lease"].value("readerProtected", false)) << evidence->dump();
    EXPECT_TRUE(guard_testing::flaggedImmutable(root + "/case.tvc", false));
    harness->kill();
    EXPECT_TRUE(eventually([&] { return !guard_testing::flaggedImmutable(root + "/case.tvc", false); }, 30s));
}

// The self-contained scenarios end by themselves with exit 0: a late
// cancellation or a late deadline once the driver signals, and the lost reply
// of a release after the second eject, with its evidence.
TEST_F(NativeP4Scenario, SelfContainedScenariosSucceed) {
    for (const char* stage : {"late-cancel", "late-deadline", "source-release-reply-loss"}) {
        SCOPED_TRACE(stage);
        if (std::string(stage) != "late-cancel") newWorkFolder();
        const bool signalled = std::string(stage) != "source-release-reply-loss";
        start(stage);
        if (signalled) {
            const std::optional<nlohmann::json> evidence = awaitEvidence(root, *harness);
            ASSERT_TRUE(evidence) << said() << guard->log();
            EXPECT_EQ(evidence->value("actualEffect", ""), "service-mounted");
            std::ofstream(root + "/deliver-result").put('x');
        }
        EXPECT_EQ(harness->wait(180s), std::optional<int>(0)) << said();
        EXPECT_EQ(said(), "");
        if (!signalled) {
            const nlohmann::json evidence =
                nlohmann::json::parse(p4FileText(root + "/checkpoint.json"), nullptr, false);
            EXPECT_EQ(evidence.value("stage", ""), stage) << evidence.dump();
            EXPECT_TRUE(evidence.contains("registration")) << evidence.dump();
        }
        EXPECT_EQ(undo->leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tessarine::testing
