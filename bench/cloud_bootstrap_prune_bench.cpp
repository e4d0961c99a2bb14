// The locked prune of the cloud bootstrap cache over 1,000 fresh blocks (all
// kept) against a bare opendir/readdir/fstatat pass over the same folder, in
// one run. The figure is the prune's median time / the bare pass's; the goal
// is at most 1.5.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_console.h"
#include "cloudcore/records/cloud_bootstrap_cache.h"

namespace {

// Fills a temporary folder with small files, times two ways of walking it and prints one ratio.
// main creates the folder and stores its path in cacheFolder, which both benchmarks read, so that
// must happen before they run. The reporter collects the repetitions and main takes each median
// from it by benchmark name, then deletes the folder.
constexpr int kBlocks = 1000;
std::string cacheFolder;

void BM_LockedPrune(benchmark::State& state) {
    for (auto _ : state) {
        const int removed = tessarine::pruneCloudBootstrapCacheLocked(std::chrono::system_clock::now(), cacheFolder,
                                                                      std::chrono::duration<double>(3600.0));
        // A removal would shrink the folder for later iterations and for the bare pass, so the two
        // would no longer cover the same entries.
        if (removed != 0) state.SkipWithError("a fresh block was removed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}

void BM_BareListing(benchmark::State& state) {
    for (auto _ : state) {
        DIR* directory = ::opendir(cacheFolder.c_str());
        if (!directory) {
            state.SkipWithError("no folder");
            break;
        }
        int seen = 0;
        while (const dirent* entry = ::readdir(directory)) {
            struct stat st {};
            // The name test passes over "." and "..", and the count needs a successful stat, so
            // each block costs one stat call.
            if (entry->d_name[0] != '.' && ::fstatat(::dirfd(directory), entry->d_name, &st, 0) == 0) ++seen;
        }
        ::closedir(directory);
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}

BENCHMARK(BM_LockedPrune)->Repetitions(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareListing)->Repetitions(9)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/tessarine-bootstrap-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    cacheFolder = pattern;
    for (int i = 0; i < kBlocks; ++i) std::ofstream(cacheFolder + "/" + std::to_string(i) + ".block") << "block";
    const auto options = tessarine::bench::consoleOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tessarine::bench::SampleReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double prune = reporter.median("BM_LockedPrune"), bare = reporter.median("BM_BareListing");
    // Both figures are rates, so the time ratio is inverted: 3M blocks/s bare against 2M for the
    // prune gives 1.5.
    if (prune > 0 && bare > 0) {
        std::printf(
            "\n%d fresh blocks, %s blocks/s: locked prune %.3g, bare listing %.3g: time ratio %.2f "
            "(goal <= 1.5)\n",
            kBlocks, reporter.figureName("BM_LockedPrune"), prune, bare, bare / prune);
    }
    std::error_code ignored;
    std::filesystem::remove_all(cacheFolder, ignored);
    benchmark::Shutdown();
    return 0;
}
