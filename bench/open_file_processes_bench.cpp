// The search for processes holding files open inside a mount point against
// `fuser -m` on the same mount, in the same run: 300 processes hold 50
// descriptors each on files of a tmpfs of the benchmark's own. The ratio
// search/fuser is the figure to watch (goal: at most 1). Needs root.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/volumes/open_file_processes.h"

// A function-local static builds the mount and its holders on first use, and each benchmark checks
// it through usable() before timing anything, so a failed setup becomes a skip message instead of
// a figure. The search runs inside this process, while fuser is spawned and waited for, so
// starting the child counts towards its time. At normal program exit the static's destructor ends
// the holders, then detaches the mount and removes the folder.
extern char** environ;

namespace {

constexpr int kHolders = 300;
// The holders share one set of 50 files, so each file is open 300 times, 15000 descriptors in all.
constexpr int kDescriptorsEach = 50;

// A tmpfs with the holders' files, and the sleeping holders; all undone at exit.
struct HeldVolume {
    std::string folder;
    std::string mountPoint;
    bool mounted = false;
    std::vector<pid_t> holders;

    // Each failure returns early and leaves the members as they stand: unusable() reads the reason
    // from them, and the destructor undoes only what was reached.
    HeldVolume() {
        if (::geteuid() != 0) return;
        char pattern[] = "/tmp/tessarine-open-files-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        folder = pattern;
        mountPoint = folder + "/Vault";
        std::filesystem::create_directory(mountPoint);
        mounted = ::mount("tessarine-bench", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") == 0;
        if (!mounted) return;
        std::vector<std::string> files;
        for (int i = 0; i < kDescriptorsEach; ++i) {
            files.push_back(mountPoint + "/held" + std::to_string(i));
            // The temporary stream closes at the end of the statement, so this process keeps none
            // of these files open itself.
            std::ofstream(files.back()) << "x";
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        // The files follow the three standard descriptors, so each holder has them at 3 to 52.
        for (int i = 0; i < kDescriptorsEach; ++i)
            posix_spawn_file_actions_addopen(&actions, 3 + i, files[size_t(i)].c_str(), O_RDONLY, 0);
        const std::string program = "sleep", seconds = "3600";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seconds.c_str()), nullptr};
        for (int i = 0; i < kHolders; ++i) {
            pid_t pid = -1;
            // Only pids of successful spawns are kept; a stored -1 would make the destructor's
            // kill signal every process it may reach.
            if (::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) == 0) holders.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~HeldVolume() {
        // All are signalled before the first wait, so they end side by side, and all are reaped
        // before the unmount.
        for (const pid_t pid : holders) ::kill(pid, SIGKILL);
        for (const pid_t pid : holders) ::waitpid(pid, nullptr, 0);
        // The detach comes before remove_all, which would otherwise walk into the tmpfs.
        if (mounted) ::umount2(mountPoint.c_str(), MNT_DETACH);
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    // Why the measurement cannot run; empty when it can.
    std::string unusable() const {
        if (::geteuid() != 0) return "needs root to mount a tmpfs";
        if (!mounted) return "the tmpfs could not be mounted";
        if (holders.size() != size_t(kHolders)) return "not every holder started";
        return {};
    }
};

HeldVolume& heldVolume() {
    // The first call comes from usable(), ahead of the timed loops, which keeps the setup out of
    // the figures.
    static HeldVolume volume;
    return volume;
}

void runFuser(const std::string& mountPoint) {
    const std::string program = "fuser", option = "-m";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(option.c_str()),
                    const_cast<char*>(mountPoint.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (::posix_spawnp(&child, "fuser", &actions, nullptr, argv, environ) == 0) ::waitpid(child, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool usable(benchmark::State& state) {
    const std::string reason = heldVolume().unusable();
    if (!reason.empty()) state.SkipWithError(reason.c_str());
    return reason.empty();
}

void BM_ProcessesWithOpenFiles(benchmark::State& state) {
    if (!usable(state)) return;
    size_t found = 0;
    for (auto _ : state) found = tessarine::processesWithOpenFiles(heldVolume().mountPoint).size();
    state.counters["processes"] = double(found);
}
BENCHMARK(BM_ProcessesWithOpenFiles)->Unit(benchmark::kMillisecond);

void BM_FuserMount(benchmark::State& state) {
    if (!usable(state)) return;
    for (auto _ : state) runFuser(heldVolume().mountPoint);
}
BENCHMARK(BM_FuserMount)->Unit(benchmark::kMillisecond);

// Both in one measurement, alternating, so that load changes hit both alike.
void BM_ProcessesWithOpenFilesToFuserRatio(benchmark::State& state) {
    if (!usable(state)) return;
    double search = 0, fuser = 0;
    for (auto _ : state) {
        search +=
            secondsOf([] { benchmark::DoNotOptimize(tessarine::processesWithOpenFiles(heldVolume().mountPoint)); });
        fuser += secondsOf([] { runFuser(heldVolume().mountPoint); });
    }
    // This divides summed times: 0.2 s of search against 0.4 s of fuser gives 0.5. A zero fuser
    // sum gives 0 instead of a division by zero.
    state.counters["ratio"] = fuser > 0 ? search / fuser : 0;
}
BENCHMARK(BM_ProcessesWithOpenFilesToFuserRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
