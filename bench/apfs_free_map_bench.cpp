// The free-space map of a sparse 16 GiB APFS container made by mkapfs (128
// chunks of 32,768 blocks, two chunk-info blocks): the time of one map,
// its extent count, and the peak memory one build adds (resident
// high-water mark over the resident size before it, in KiB). The container
// lives in a folder under /tmp, removed when the program ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

extern char** environ;

namespace {

int runTool(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int status = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) ::waitpid(child, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Container {
public:
    Container() {
        char pattern[] = "/tmp/tessarine-apfs-map-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        const std::string path = folder_ + "/container.img";
        if (runTool({"truncate", "-s", "16G", path}) != 0 || runTool({"mkapfs", path}) != 0) return;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        length = fd >= 0 ? static_cast<uint64_t>(::lseek(fd, 0, SEEK_END)) : 0;
    }
    ~Container() {
        if (fd >= 0) ::close(fd);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    int fd = -1;
    uint64_t length = 0;

private:
    std::string folder_;
};

Container& container() {
    static Container instance;
    return instance;
}

int32_t preadSource(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    const ssize_t got = ::pread(*static_cast<int*>(context), buffer, count, static_cast<off_t>(offset));
    if (got < 0) return errno;
    *delivered = static_cast<size_t>(got);
    return 0;
}

// The extent count of one map, or -1 when it failed.
double buildMap(Container& image) {
    const TVMTVCFreeMapSource source{&image.fd, image.length, preadSource, nullptr};
    TVMTVCFreeMap map{};
    const int32_t code = tvm_tvc_apfs_free_map(&source, &map);
    const double extents = code == 0 ? static_cast<double>(map.count) : -1;
    tvm_tvc_free_map_release(&map);
    return extents;
}

// A field of /proc/self/status in KiB.
uint64_t statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

uint64_t peakKib(Container& image) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    const uint64_t before = statusKib("VmRSS:");
    buildMap(image);
    const uint64_t peak = statusKib("VmHWM:");
    return peak > before ? peak - before : 0;
}

void BM_ApfsFreeMap_16GiB(benchmark::State& state) {
    Container& image = container();
    if (image.fd < 0) return state.SkipWithError("needs mkapfs and room for a sparse image in /tmp");
    double extents = buildMap(image);  // from the page cache from here on
    if (extents < 0) return state.SkipWithError("the container gave no map");
    for (auto _ : state) extents = buildMap(image);
    state.counters["extents"] = extents;
    state.counters["peak_kib"] = static_cast<double>(peakKib(image));
}
BENCHMARK(BM_ApfsFreeMap_16GiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
