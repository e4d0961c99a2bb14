#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/shell/child_process.h"
#include "tests/app/shell/end_to_end/mount_end_to_end_fixture.h"
#include "tests/fsextension/reader/wrapped_images.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/process_files.h"

// The main job's command line on the real road, for what a user meets beside
// a clean mount: damaged storages, the password from a pipe or a terminal, and
// the file route that never needs a loop device.

namespace tessarine {
namespace {

using guard_testing::flaggedImmutable;
using guard_testing::RunningGuard;
using testing::ChildOptions;
using testing::ChildRun;
using testing::eventually;
using testing::runChild;

// Loop devices as "/dev/loopN backing-file", from sysfs.
std::set<std::string> attachedLoopDevices() {
    std::set<std::string> devices;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream backing(entry.path() / "loop/backing_file");
        std::string file;
        if (backing && std::getline(backing, file)) devices.insert("/dev/" + name + " " + file);
    }
    return devices;
}

// Every process whose command line names `text`.
bool processNaming(const std::string& text) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string line = testing::processFileText(entry.path() / "cmdline");
        if (line.find(text) != std::string::npos && entry.path().filename() != std::to_string(::getpid())) return true;
    }
    return false;
}

std::string lineAfter(const std::string& text, const std::string& marker) {
    const auto at = text.rfind(marker);
    if (at == std::string::npos) return std::string();
    const auto end = text.find('\n', at);
    return text.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

class MainJobRows : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        guard = std::make_unique<RunningGuard>(TESSARINE_MOUNT_EXE);
        ASSERT_TRUE(guard->ready());
        std::filesystem::create_directories(guard->file("storages"));
    }
    void TearDown() override {
        if (guard) {
            for (const auto& point : fuseMountsBelow(guard->file("mnt"))) ::umount2(point.c_str(), MNT_DETACH);
        }
        guard.reset();
    }

    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> password) const {
        return {{"TVM_PASSWORD", std::move(password)},
                {"TESSARINE_GUARD_SOCKET", guard->socket()},
                {"TESSARINE_GUARD_EXE", std::string(TESSARINE_GUARD_BINARY)},
                {"TESSARINE_MOUNT_ROOT", guard->file("mnt")},
                {"TESSARINE_FS_EXE", std::string(TESSARINEFS_PATH)}};
    }
    ChildRun mountWith(const std::string& path, std::optional<std::string> password, const std::string& input = {}) {
        ChildOptions options;
        options.environment = environment(std::move(password));
        options.standardInput = input;
        return runChild(TESSARINE_MOUNT_EXE, {"--mount", path}, options);
    }
    ChildRun eject(const std::string& argument) {
        ChildOptions options;
        options.environment = environment(std::nullopt);
        return runChild(TESSARINE_MOUNT_EXE, {"--eject", argument}, options);
    }
    std::string storage(const std::string& name) const { return guard->file("storages/" + name); }
    std::unique_ptr<testing::PlaintextContainer> container(fsextension_test::Image kind, const std::string& path) {
        return fsextension_test::makeWrappedImage(kind, work.path, work.tree, path);
    }
    // Nothing of a failed attempt on `path` is left: no mount, no folder
    // below the mount root but those of earlier mounts, no flag, no host.
    void expectNothingLeftOf(const std::string& path, const std::set<std::string>& folders = {}) {
        EXPECT_TRUE(fuseMountsBelow(guard->file("mnt")).empty());
        std::set<std::string> now;
        for (const auto& entry : std::filesystem::directory_iterator(guard->file("mnt")))
            now.insert(entry.path().string());
        EXPECT_EQ(now, folders);
        EXPECT_FALSE(flaggedImmutable(path, false));
        EXPECT_FALSE(processNaming(path)) << "a process of the failed attempt is still running";
    }
    // Ejects the mount of `path` at `point` and waits for its flag to go.
    void ejectMounted(const std::string& path, const std::string& point) {
        const ChildRun run = eject(point);
        EXPECT_EQ(run.status, 0) << run.standardOutput << run.standardError;
        EXPECT_EQ(run.standardOutput, "ejected " + point + "; local in-use mark cleanup complete\n");
        EXPECT_TRUE(eventually([&] { return !flaggedImmutable(path, false); })) << path;
    }

    // The mount point's folder, when the eject left it.
    static std::set<std::string> folderOf(const std::string& point) {
        if (std::filesystem::exists(point)) return {point};
        return {};
    }

    std::unique_ptr<RunningGuard> guard;
    fsextension_test::WorkFolder work;
};

// A storage no longer whole: the log, then the volume manager's reason,
// status 1, and nothing left behind. A container's header is ciphertext
// throughout: overwritten, it reads as a wrong password. A cut archive cannot
// be read, and the engine's code stays out of the message.
TEST_F(MainJobRows, ADamagedStorageFailsWithTheReasonAndLeavesNothing) {
    const std::string damaged = storage("Damaged.tvc"), cut = storage("Cut.tva");
    auto made = container(fsextension_test::Image::fat32, damaged);
    ASSERT_TRUE(made);
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::vector<char> bytes(64 * 1024);
        random.read(bytes.data(), std::streamsize(bytes.size()));
        file.write(bytes.data(), std::streamsize(bytes.size()));
    }
    fsextension_test::makeArchive(work.tree, cut);
    std::filesystem::resize_file(cut, 3 * 1024);

    const std::vector<std::pair<std::string, std::string>> rows = {
        {damaged, "The password for \u201cDamaged\u201d is incorrect."},
        {cut, "\u201cCut\u201d cannot be read: not a Tessarine storage"}};
    for (const auto& [path, reason] : rows) {
        SCOPED_TRACE(path);
        const ChildRun run = mountWith(path, "pw");
        EXPECT_EQ(run.status, 1) << run.standardOutput << run.standardError;
        EXPECT_EQ(lineAfter(run.standardOutput, "error: ").rfind(reason, 0), 0u) << run.standardOutput;
        EXPECT_EQ(run.standardOutput.find("engine code"), std::string::npos) << run.standardOutput;
        EXPECT_LT(run.standardOutput.find('\n'), run.standardOutput.find("error: ")) << "the log comes first";
        EXPECT_EQ(run.standardOutput.find("mounted at "), std::string::npos);
        expectNothingLeftOf(path);
    }
}

// The first line of standard input is the password when TVM_PASSWORD is
// unset: it mounts as the variable does, and what follows it is not read.
TEST_F(MainJobRows, ThePasswordOnTheFirstLineOfAPipeMountsAsTheVariableDoes) {
    const std::string path = storage("Piped.tvc");
    auto made = container(fsextension_test::Image::fat32, path);
    ASSERT_TRUE(made);

    const ChildRun fromVariable = mountWith(path, "pw");
    ASSERT_EQ(fromVariable.status, 0) << fromVariable.standardOutput << fromVariable.standardError;
    const std::string point = lineAfter(fromVariable.standardOutput, "mounted at ");
    ejectMounted(path, point);

    const ChildRun fromPipe = mountWith(path, std::nullopt, "pw\nsomething else\n");
    ASSERT_EQ(fromPipe.status, 0) << fromPipe.standardOutput << fromPipe.standardError;
    EXPECT_EQ(lineAfter(fromPipe.standardOutput, "mounted at "), point);
    EXPECT_EQ(fromPipe.standardError, fromVariable.standardError);
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
    EXPECT_TRUE(flaggedImmutable(path, false));
    ejectMounted(path, point);

    const ChildRun wrongFirst = mountWith(path, std::nullopt, "not it\npw\n");
    EXPECT_EQ(wrongFirst.status, 1);
    EXPECT_NE(wrongFirst.standardOutput.find("error: The password for \u201cPiped\u201d is incorrect."),
              std::string::npos)
        << wrongFirst.standardOutput;
    expectNothingLeftOf(path, folderOf(point));
}

// On a terminal the prompt goes to standard error and what is typed is not
// echoed: the terminal's other end reads back only the new line of the
// Enter key.
constexpr const char* kTerminalRun = R"(
import os, pty, select, subprocess, sys, time
master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
os.close(slave)
prompt = b''
deadline = time.monotonic() + 60
while not prompt.endswith(b'Password: ') and time.monotonic() < deadline:
    ready, _, _ = select.select([child.stderr], [], [], 1)
    if ready:
        got = os.read(child.stderr.fileno(), 1)
        if not got:
            break
        prompt += got
os.write(master, b'pw\n')
out, err = child.communicate(timeout=120)
echoed = b''
while select.select([master], [], [], 0.2)[0]:
    try:
        got = os.read(master, 4096)
    except OSError:
        break
    if not got:
        break
    echoed += got
print('status', child.returncode)
print('prompt', repr((prompt + err).decode()))
print('echoed', repr(echoed.decode()))
sys.stdout.write(out.decode())
)";

TEST_F(MainJobRows, OnATerminalThePromptIsOnStandardErrorAndNothingEchoes) {
    const std::string path = storage("Typed.tvc");
    auto made = container(fsextension_test::Image::fat32, path);
    ASSERT_TRUE(made);
    ChildOptions options;
    options.environment = environment(std::nullopt);
    const ChildRun run =
        runChild("/usr/bin/python3", {"-c", kTerminalRun, TESSARINE_MOUNT_EXE, "--mount", path}, options);
    ASSERT_EQ(run.status, 0) << run.standardOutput << run.standardError;
    EXPECT_NE(run.standardOutput.find("status 0\n"), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("prompt 'Password: "), std::string::npos) << run.standardOutput;
    EXPECT_NE(run.standardOutput.find("echoed '\\r\\n'\n"), std::string::npos) << run.standardOutput;
    const std::string point = lineAfter(run.standardOutput, "mounted at ");
    ASSERT_FALSE(point.empty()) << run.standardOutput;
    EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
    ejectMounted(path, point);
}

// FAT, exFAT and NTFS containers take the file route as root too: no loop
// device serves them, before, while or after they are mounted.
TEST_F(MainJobRows, TheFileRouteAttachesNoLoopDevice) {
    using fsextension_test::Image;
    const std::vector<std::pair<std::string, Image>> kinds = {
        {"Fat16.tvc", Image::fat16}, {"Exfat.tvc", Image::exfat}, {"Ntfs.tvc", Image::ntfs}};
    // Other tests may attach loop devices meanwhile: only devices over a file
    // of this test or of a mount of this system count.
    auto ours = [&](const std::set<std::string>& devices) {
        std::vector<std::string> found;
        const auto fuseMounts = fuseMountsBelow("");
        for (const auto& device : devices) {
            const std::string file = device.substr(device.find(' ') + 1);
            bool mine = file.rfind(work.path + "/", 0) == 0 || file.rfind(guard->file(""), 0) == 0;
            for (const auto& point : fuseMounts) mine = mine || file.rfind(point + "/", 0) == 0;
            if (mine) found.push_back(device);
        }
        return found;
    };
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        const std::string path = storage(name);
        auto made = container(kind, path);
        ASSERT_TRUE(made);
        const auto before = attachedLoopDevices();
        EXPECT_EQ(ours(before), std::vector<std::string>());
        const ChildRun run = mountWith(path, "pw");
        ASSERT_EQ(run.status, 0) << run.standardOutput << run.standardError;
        const std::string point = lineAfter(run.standardOutput, "mounted at ");
        const auto mounted = attachedLoopDevices();
        EXPECT_EQ(ours(mounted), std::vector<std::string>());
        EXPECT_EQ(testing::runProgram({"diff", "-r", point, work.tree}), 0);
        ejectMounted(path, point);
        EXPECT_EQ(ours(attachedLoopDevices()), std::vector<std::string>());
    }
}

}  // namespace
}  // namespace tessarine
