// The free-space map of a generated, sparse 64 GiB HFS+ volume (4 KiB
// blocks, 2,000 one-block files spread evenly over it, so the map has about
// as many extents) against a plain pread of its allocation file's bytes in
// 1 MiB requests, as the reader's core makes them, in the same run.
// Counters: the map's extents, the heap the map's build holds at its peak
// (bench/heap_peak.h), and the ratio map/pread (goal: at most 2).
// The image comes from the tests' generator in a folder under /tmp, removed
// when the program ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/heap_peak.h"
#include "engine/interface/c/tvm_tvc.h"

extern char** environ;

namespace {

// The generator's layout report (standard output), or an empty string.
std::string generate(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t child = -1;
    const bool started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    ::close(pipeFds[0]);
    int status = -1;
    if (started) ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

class HfsBenchImage {
public:
    HfsBenchImage() {
        char pattern[] = "/tmp/tessarine-hfsp-map-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        const std::string path = folder_ + "/hfsplus.img";
        const std::string report = generate({"python3", TESSARINE_HFSPLUS_GENERATOR, path, "--size",
                                             std::to_string(uint64_t{64} << 30), "--spread-files", "2000"});
        const nlohmann::json layout = nlohmann::json::parse(report, nullptr, false);
        if (!layout.is_object()) return;
        const uint64_t blockSize = layout["blockSize"];
        for (const auto& extent : layout["allocationExtents"])
            allocationBytes.emplace_back(extent[0].get<uint64_t>() * blockSize, extent[1].get<uint64_t>() * blockSize);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        length = fd >= 0 ? static_cast<uint64_t>(::lseek(fd, 0, SEEK_END)) : 0;
    }
    ~HfsBenchImage() {
        if (fd >= 0) ::close(fd);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    bool ready() const { return fd >= 0 && !allocationBytes.empty(); }

    int fd = -1;
    uint64_t length = 0;
    std::vector<std::pair<uint64_t, uint64_t>> allocationBytes;

private:
    std::string folder_;
};

HfsBenchImage& image() {
    static HfsBenchImage instance;
    return instance;
}

int32_t hfsPreadSource(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    const ssize_t got = ::pread(*static_cast<int*>(context), buffer, count, static_cast<off_t>(offset));
    if (got < 0) return errno;
    *delivered = static_cast<size_t>(got);
    return 0;
}

uint64_t buildHfsMap() {
    const TVMTVCFreeMapSource source{&image().fd, image().length, hfsPreadSource, nullptr};
    TVMTVCFreeMap map{};
    if (tvm_tvc_filesystem_free_map(&source, &map) != 0) return 0;
    const uint64_t count = map.count;
    tvm_tvc_free_map_release(&map);
    return count;
}

void preadAllocationFile() {
    std::vector<unsigned char> buffer(1 << 20);
    for (const auto& [offset, length] : image().allocationBytes)
        for (uint64_t done = 0; done < length;) {
            const size_t piece = std::min<uint64_t>(buffer.size(), length - done);
            if (::pread(image().fd, buffer.data(), piece, static_cast<off_t>(offset + done)) <= 0) return;
            benchmark::DoNotOptimize(buffer.data());
            done += piece;
        }
}

double hfsSecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FreeMapHfsPlus_64GiB(benchmark::State& state) {
    if (!image().ready()) return state.SkipWithError("needs python3 and room for a sparse image in /tmp");
    uint64_t extents = buildHfsMap();  // also brings both sides' bytes into the page cache
    if (extents == 0) return state.SkipWithError("the map of the generated volume failed");
    double map = 0, plain = 0;
    for (auto _ : state) {
        map += hfsSecondsOf([&] { extents = buildHfsMap(); });
        plain += hfsSecondsOf(preadAllocationFile);
    }
    state.counters["extents"] = static_cast<double>(extents);
    if (kHeapPeakCounted) state.counters["peak_heap_kib"] = static_cast<double>(heapPeakKib([] { buildHfsMap(); }));
    state.counters["ratio"] = plain > 0 ? map / plain : 0;
}
BENCHMARK(BM_FreeMapHfsPlus_64GiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
