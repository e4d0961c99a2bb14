// The protection service's holder scan (is a storage file open anywhere?)
// against `lsof -t` on the same file, in the same run, with 300 extra
// processes holding 20 descriptors each. The ratio scan/lsof is the figure
// to watch (goal: at most 0.5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_process.h"
#include "guard/runtime/mounted_runtime.h"

// Times an in-process scan and an external command on one target file while a crowd of idle child
// processes fills the process table. The crowd is a static built on first use and shared by the
// three benchmarks, which fetch it before their timed loops so that its setup is not measured. Its
// destructor ends the children at program exit.
extern char** environ;

namespace {

constexpr int kExtraProcesses = 300;
constexpr int kDescriptorsEach = 20;

struct Crowd {
    std::string folder;
    std::string target;
    tessarine::StorageGuardNodeID node;
    std::vector<pid_t> children;

    Crowd() {
        char pattern[] = "/tmp/tessarine-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        target = folder + "/x.tvc";
        // The temporary stream closes at the end of this statement, so neither this process nor
        // the children forked later hold the target open.
        std::ofstream(target) << "storage";
        std::vector<std::string> files;
        for (int i = 0; i < kDescriptorsEach; ++i) {
            files.push_back(folder + "/held" + std::to_string(i));
            std::ofstream(files.back()) << "x";
        }
        // 300 children with 20 files each make 6000 extra descriptors, none of them on the target.
        for (int i = 0; i < kExtraProcesses; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                // The descriptors are dropped on purpose: they stay open until the child is
                // killed.
                for (const auto& file : files) ::open(file.c_str(), O_RDONLY);
                ::pause();
                ::_exit(0);
            }
            children.push_back(child);
        }
        struct stat status {};
        ::stat(target.c_str(), &status);
        node = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
        ::usleep(200'000);  // let the children open their files
    }
    ~Crowd() {
        for (pid_t child : children) ::kill(child, SIGKILL);
        // Reaps each child once all have been signalled, so the waits overlap and no zombies
        // remain.
        for (pid_t child : children) ::waitpid(child, nullptr, 0);
        std::filesystem::remove_all(folder);
    }
};

Crowd& crowd() {
    static Crowd instance;
    return instance;
}

double secondsOf(const std::function<void()>& work, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void runLsof(const std::string& file) { tessarine::bench::runQuietly({"lsof", "-t", file}); }

void BM_HolderScan(benchmark::State& state) {
    auto& people = crowd();
    for (auto _ : state) benchmark::DoNotOptimize(tessarine::fileHoldersAbsent(people.node));
}
BENCHMARK(BM_HolderScan)->Unit(benchmark::kMillisecond);

void BM_Lsof(benchmark::State& state) {
    auto& people = crowd();
    for (auto _ : state) runLsof(people.target);
}
BENCHMARK(BM_Lsof)->Unit(benchmark::kMillisecond);

// Both in one measurement, alternating, so that load changes hit both alike.
void BM_HolderScanToLsofRatio(benchmark::State& state) {
    auto& people = crowd();
    double scan = 0, lsof = 0;
    for (auto _ : state) {
        // One round of each per iteration. The counter divides the sums, not single pairs: 0.2 s
        // of scans over 0.5 s of lsof gives 0.4.
        scan += secondsOf([&] { benchmark::DoNotOptimize(tessarine::fileHoldersAbsent(people.node)); }, 1);
        lsof += secondsOf([&] { runLsof(people.target); }, 1);
    }
    state.counters["ratio"] = lsof > 0 ? scan / lsof : 0;
}
BENCHMARK(BM_HolderScanToLsofRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
