// Free-space maps of a sparse 32 GiB FAT32 and a sparse 256 GiB exFAT image,
// each against a plain pread of the allocation bytes its reader loads (the
// first FAT's entries; the exFAT allocation bitmap and the root directory
// cluster that locates it), in 1 MiB requests as the reader's core makes
// them, in the same run. Counters: the extents of the
// map, the heap the map's build holds at its peak (bench/heap_peak.h), and
// the ratio map/pread (goal: at
// most 2). The images are made with mkfs.fat and mkfs.exfat in a folder
// under /tmp and removed when the program ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/heap_peak.h"
#include "engine/interface/c/tvm_tvc.h"

extern char** environ;

namespace {

int runTool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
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

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One image and the byte ranges of the allocation data its reader loads.
struct BenchImage {
    std::string path;
    int fd = -1;
    uint64_t length = 0;
    std::vector<std::pair<uint64_t, uint64_t>> allocationBytes;
};

class BenchImages {
public:
    BenchImages() {
        char pattern[] = "/tmp/tessarine-free-map-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        fat32.path = folder_ + "/fat32.img";
        exfat.path = folder_ + "/exfat.img";
        if (runTool({"truncate", "-s", "32G", fat32.path}) != 0 || runTool({"mkfs.fat", "-F", "32", fat32.path}) != 0)
            return;
        if (runTool({"truncate", "-s", "256G", exfat.path}) != 0 || runTool({"mkfs.exfat", exfat.path}) != 0) return;
        ready_ = open(fat32) && open(exfat) && locateFat(fat32) && locateExfat(exfat);
    }
    ~BenchImages() {
        for (BenchImage* image : {&fat32, &exfat})
            if (image->fd >= 0) ::close(image->fd);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    bool ready() const { return ready_; }

    BenchImage fat32, exfat;

private:
    static bool open(BenchImage& image) {
        image.fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC);
        image.length = image.fd >= 0 ? static_cast<uint64_t>(::lseek(image.fd, 0, SEEK_END)) : 0;
        return image.fd >= 0;
    }
    static bool locateFat(BenchImage& image) {
        unsigned char boot[512];
        if (::pread(image.fd, boot, sizeof boot, 0) != sizeof boot) return false;
        const uint64_t sector = boot[11] | boot[12] << 8;
        const uint64_t reserved = boot[14] | boot[15] << 8;
        const uint64_t clusters = (le32(boot + 32) - reserved - boot[16] * uint64_t{le32(boot + 36)}) / boot[13];
        image.allocationBytes = {{reserved * sector, (clusters + 2) * 4}};
        return true;
    }
    // The root directory's first cluster, which locates the bitmap, and the
    // bitmap in the heap's first cluster, where mkfs.exfat puts it.
    static bool locateExfat(BenchImage& image) {
        unsigned char boot[512];
        if (::pread(image.fd, boot, sizeof boot, 0) != sizeof boot) return false;
        const unsigned sectorShift = boot[108], clusterShift = boot[108] + boot[109];
        const uint64_t heap = uint64_t{le32(boot + 88)} << sectorShift;
        const uint64_t clusters = le32(boot + 92);
        image.allocationBytes = {
            {heap + ((uint64_t{le32(boot + 96)} - 2) << clusterShift), uint64_t{1} << clusterShift},
            {heap, (clusters + 7) / 8}};
        return true;
    }

    std::string folder_;
    bool ready_ = false;
};

BenchImages& images() {
    static BenchImages instance;
    return instance;
}

int32_t preadSource(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
    const ssize_t got = ::pread(*static_cast<int*>(context), buffer, count, static_cast<off_t>(offset));
    if (got < 0) return errno;
    *delivered = static_cast<size_t>(got);
    return 0;
}

uint64_t buildMap(BenchImage& image) {
    const TVMTVCFreeMapSource source{&image.fd, image.length, preadSource, nullptr};
    TVMTVCFreeMap map{};
    if (tvm_tvc_filesystem_free_map(&source, &map) != 0) return 0;
    const uint64_t count = map.count;
    tvm_tvc_free_map_release(&map);
    return count;
}

void plainPread(const BenchImage& image) {
    std::vector<unsigned char> buffer(1 << 20);
    for (const auto& [offset, length] : image.allocationBytes)
        for (uint64_t done = 0; done < length;) {
            const size_t piece = std::min<uint64_t>(buffer.size(), length - done);
            if (::pread(image.fd, buffer.data(), piece, static_cast<off_t>(offset + done)) <= 0) return;
            benchmark::DoNotOptimize(buffer.data());
            done += piece;
        }
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void mapBenchmark(benchmark::State& state, BenchImage BenchImages::*which) {
    if (!images().ready()) return state.SkipWithError("needs mkfs.fat, mkfs.exfat and room for sparse images in /tmp");
    BenchImage& image = images().*which;
    double map = 0, plain = 0;
    uint64_t extents = 0;
    buildMap(image);  // both sides read from the page cache
    for (auto _ : state) {
        map += secondsOf([&] { extents = buildMap(image); });
        plain += secondsOf([&] { plainPread(image); });
    }
    state.counters["extents"] = static_cast<double>(extents);
    if (kHeapPeakCounted) state.counters["peak_heap_kib"] = static_cast<double>(heapPeakKib([&] { buildMap(image); }));
    state.counters["ratio"] = plain > 0 ? map / plain : 0;
}

void BM_FreeMapFat32_32GiB(benchmark::State& state) { mapBenchmark(state, &BenchImages::fat32); }
BENCHMARK(BM_FreeMapFat32_32GiB)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FreeMapExfat_256GiB(benchmark::State& state) { mapBenchmark(state, &BenchImages::exfat); }
BENCHMARK(BM_FreeMapExfat_256GiB)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
