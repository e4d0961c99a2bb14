// The exact unlink of a created storage file (the identity of the open file
// and of the name compared, then the unlink) against a bare unlinkat of a
// fresh file, in the same run. The ratio is the figure to watch (goal: at
// most 3). The permit's exchange with the service is not part of it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/protection/storage_guard_creation_client.h"

namespace {

using namespace tessarine;

struct UnlinkFolder {
    UnlinkFolder() {
        char pattern[] = "/tmp/tessarine-unlink-bench-XXXXXX";
        if (::mkdtemp(pattern)) path = pattern;
        directory = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~UnlinkFolder() {
        if (directory >= 0) ::close(directory);
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    // A new empty file, open.
    int fresh() const { return ::openat(directory, "new.tvc", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }

    std::string path;
    int directory = -1;
};

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Both alternating in one measurement; the counter is the exact unlink's
// median over the bare one's.
void BM_ExactToBareUnlinkRatio(benchmark::State& state) {
    UnlinkFolder folder;
    if (folder.directory < 0) return state.SkipWithError("no folder");
    const StorageGuardFileCalls calls;
    std::vector<double> exact, bare;
    for (auto _ : state) {
        int fd = folder.fresh();
        auto start = std::chrono::steady_clock::now();
        const int error = unlinkExactEntry(fd, folder.directory, "new.tvc", calls);
        exact.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::close(fd);
        if (error != 0) return state.SkipWithError("exact unlink failed");
        fd = folder.fresh();
        start = std::chrono::steady_clock::now();
        const int result = ::unlinkat(folder.directory, "new.tvc", 0);
        bare.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::close(fd);
        if (result != 0) return state.SkipWithError("unlink failed");
    }
    const double bareMedian = medianOf(bare);
    state.counters["ratio"] = bareMedian > 0 ? medianOf(exact) / bareMedian : 0;
}
BENCHMARK(BM_ExactToBareUnlinkRatio)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
