// The platform's listing of the attached loop devices (sysfs and the mount
// table) against `losetup -J -l` on the same 16 attached loop devices, in
// the same run. The ratio info/losetup is the figure to watch
// (goal: at most 1). Needs root to attach the devices; they are detached
// again when the program ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/disks/disk_image_tool.h"

// Attaches loop devices to small image files once, then times the in-process listing and a spawned
// losetup over that same set. The devices belong to a function-local static: the first benchmark
// to ask for it attaches them, later ones reuse them, and its destructor cleans up at exit. Every
// benchmark checks ready() before its loop and skips with an error if the set is incomplete.
// runQuietly serves both the setup, where it captures the device name, and the measured losetup
// call.
extern char** environ;

namespace {

constexpr int kDevices = 16;

// Runs a program with its output thrown away; answers its exit status.
int runQuietly(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    // argv only borrows the characters of arguments, which outlive the call, and must end with a
    // null pointer.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close-on-exec removes the child's copies of both pipe ends, while the duplicate made as
    // descriptor 1 stays open across the exec.
    if (output && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int status = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        // The parent's write end has to go before the read loop, or read would never report the
        // end of the output. Reading comes before waitpid so that a child with much output cannot
        // block on a full pipe.
        if (pipeFds[1] >= 0) ::close(pipeFds[1]);
        if (pipeFds[0] >= 0) {
            char buffer[256];
            ssize_t got;
            while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, size_t(got));
        }
        ::waitpid(child, &status, 0);
    }
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    posix_spawn_file_actions_destroy(&actions);
    // A status still at -1 after a failed spawn does not count as a normal exit, so the answer is
    // -1, as it is for a child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct AttachedDevices {
    std::string folder;
    std::vector<std::string> devices;

    AttachedDevices() {
        if (::geteuid() != 0) return;
        char pattern[] = "/tmp/tessarine-disk-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        for (int i = 0; i < kDevices; ++i) {
            const std::string file = folder + "/image" + std::to_string(i) + ".img";
            std::ofstream(file).close();
            // Gives the empty file a length of 1 MiB without writing data to it.
            std::filesystem::resize_file(file, 1 << 20);
            std::string device;
            // The first failure ends the loop; the devices attached so far stay in the list for
            // the destructor to detach. losetup prints the name with a line end, so "/dev/loop7\n"
            // is trimmed to "/dev/loop7" below.
            if (runQuietly({"losetup", "-f", "--show", file}, &device) != 0) break;
            while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
            devices.push_back(device);
        }
    }
    ~AttachedDevices() {
        // Devices are detached before the folder with their backing files is removed.
        for (const auto& device : devices) runQuietly({"losetup", "-d", device});
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    bool ready() const { return devices.size() == size_t(kDevices); }
};

AttachedDevices& attached() {
    static AttachedDevices instance;
    return instance;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void imageInfo() { benchmark::DoNotOptimize(tessarine::attachedLoopImages()); }
// This side includes starting the process and waiting for its end, while imageInfo runs within the
// benchmark's own process.
void losetupList() { runQuietly({"losetup", "-J", "-l"}); }

void BM_ImageInfo(benchmark::State& state) {
    if (!attached().ready()) return state.SkipWithError("needs root and 16 free loop devices");
    for (auto _ : state) imageInfo();
}
BENCHMARK(BM_ImageInfo)->Unit(benchmark::kMicrosecond);

void BM_LosetupList(benchmark::State& state) {
    if (!attached().ready()) return state.SkipWithError("needs root and 16 free loop devices");
    for (auto _ : state) losetupList();
}
BENCHMARK(BM_LosetupList)->Unit(benchmark::kMicrosecond);

// Both in one measurement, alternating, so that load changes hit both alike.
void BM_ImageInfoToLosetupRatio(benchmark::State& state) {
    if (!attached().ready()) return state.SkipWithError("needs root and 16 free loop devices");
    double info = 0, losetup = 0;
    for (auto _ : state) {
        info += secondsOf(imageInfo);
        losetup += secondsOf(losetupList);
    }
    state.counters["ratio"] = losetup > 0 ? info / losetup : 0;
}
BENCHMARK(BM_ImageInfoToLosetupRatio)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
