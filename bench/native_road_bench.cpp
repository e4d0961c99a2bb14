// Reading a 256 MiB file of a container's inner ext4 over the native route
// (the kernel's ext4 on a read-only loop device over "disk.raw" of the raw
// service volume that tessarinefs serves) against reading the same extents
// of "disk.raw" directly on the same mount, in the same run. Both read from
// cold caches and take turns, so that a change of the machine's load weighs
// on both alike. The ratio of their throughputs is the figure to watch
// (goal: at least 0.8). Needs root; what the route mounted and attached is
// undone when the program ends.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/runtime/main_actor.h"
#include "platform/keychain/live_keychain_items.h"
#include "tests/support/native_road.h"
#include "tests/support/scoped_keychain_value.h"

namespace {

using namespace tessarine;

constexpr uint64_t kFileBytes = 256ull << 20;
constexpr size_t kReadBytes = 1 << 20;
constexpr char kBenchPassword[] = "native road bench";

struct Extent {
    uint64_t offset;
    uint64_t length;
};

struct RoadFiles {
    std::string innerFile;  // on the inner ext4
    std::string diskRaw;    // on the raw service volume
    std::string device;     // the loop device over disk.raw
    std::vector<Extent> extents;
    std::vector<double> nativeSeconds, rawSeconds;
};

RoadFiles* files = nullptr;

std::string roadBenchSkipReason() {
    if (::geteuid() != 0) return "needs root to mount FUSE volumes and attach loop devices";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
    for (const char* tool : {"losetup", "mkfs.ext4"})
        if (!testing::programExists(tool)) return std::string("needs ") + tool;
    return {};
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where the file's blocks lie on its device: the loop device is the whole
// "disk.raw", so these are offsets into it.
std::vector<Extent> fileExtents(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<uint8_t> buffer(sizeof(fiemap));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    std::vector<Extent> extents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
        const uint32_t count = map->fm_mapped_extents;
        buffer.assign(sizeof(fiemap) + count * sizeof(fiemap_extent), 0);
        map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_length = FIEMAP_MAX_OFFSET;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = count;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0)
            for (uint32_t i = 0; i < map->fm_mapped_extents; ++i)
                extents.push_back({map->fm_extents[i].fe_physical, map->fm_extents[i].fe_length});
    }
    ::close(fd);
    return extents;
}

// Drops what the page caches hold of the file, the loop device and disk.raw.
void dropCaches() {
    for (const std::string& path : {files->innerFile, files->device, files->diskRaw}) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (path == files->device) ::ioctl(fd, BLKFLSBUF, 0);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Seconds to read the inner file from start to end; negative on a failure.
double readInnerFile() {
    dropCaches();
    std::vector<char> buffer(kReadBytes);
    const double start = nowSeconds();
    const int fd = ::open(files->innerFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t total = 0;
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) total += uint64_t(got);
    ::close(fd);
    return got < 0 || total != kFileBytes ? -1 : nowSeconds() - start;
}

// Seconds to read the file's extents straight from disk.raw; negative on a failure.
double readDiskRawSpan() {
    dropCaches();
    std::vector<char> buffer(kReadBytes);
    const double start = nowSeconds();
    const int fd = ::open(files->diskRaw.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t total = 0;
    for (const Extent& extent : files->extents)
        for (uint64_t done = 0; done < extent.length;) {
            const size_t want = size_t(std::min<uint64_t>(buffer.size(), extent.length - done));
            const ssize_t got = ::pread(fd, buffer.data(), want, off_t(extent.offset + done));
            if (got <= 0) {
                ::close(fd);
                return -1;
            }
            done += uint64_t(got);
            total += uint64_t(got);
        }
    ::close(fd);
    return total < kFileBytes ? -1 : nowSeconds() - start;
}

// Both reads in each iteration, their order swapped every time.
void BM_NativeRouteToDiskRaw(benchmark::State& state) {
    int iteration = 0;
    for (auto _ : state) {
        double native, raw;
        if (iteration++ % 2 == 0) {
            native = readInnerFile();
            raw = readDiskRawSpan();
        } else {
            raw = readDiskRawSpan();
            native = readInnerFile();
        }
        if (native <= 0 || raw <= 0) return state.SkipWithError("a read failed");
        files->nativeSeconds.push_back(native);
        files->rawSeconds.push_back(raw);
        state.SetIterationTime(native + raw);
    }
    double native = 0, raw = 0;
    for (double seconds : files->nativeSeconds) native += seconds;
    for (double seconds : files->rawSeconds) raw += seconds;
    const double mebibytes = double(kFileBytes) / (1 << 20) * double(files->nativeSeconds.size());
    state.counters["native_MiB_s"] = native > 0 ? mebibytes / native : 0;
    state.counters["disk_raw_MiB_s"] = raw > 0 ? mebibytes / raw : 0;
    state.counters["ratio"] = native > 0 ? raw / native : 0;
}

// The source tree: one file of random bytes, which no layer can shortcut.
bool writeBenchTree(const std::string& tree) {
    std::filesystem::create_directories(tree);
    std::ofstream out(tree + "/big.bin", std::ios::binary);
    std::mt19937_64 random(69);
    std::vector<uint64_t> block(kReadBytes / sizeof(uint64_t));
    for (uint64_t written = 0; written < kFileBytes; written += kReadBytes) {
        for (uint64_t& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(kReadBytes));
    }
    return bool(out);
}

std::string madeFolder(std::string pattern) { return ::mkdtemp(pattern.data()) ? pattern : std::string(); }

}  // namespace

int main(int argc, char** argv) {
    if (const std::string reason = roadBenchSkipReason(); !reason.empty()) {
        std::printf("native_road_bench skipped: %s\n", reason.c_str());
        return 0;
    }
    // The hosts find the hand-over store in the runtime directory, as the application's do.
    const std::string folder = madeFolder("/tmp/tessarine-road-bench-XXXXXX");
    const std::string runtime = madeFolder("/dev/shm/tessarine-road-bench-XXXXXX");
    if (folder.empty() || runtime.empty()) return 1;
    struct Folders {
        std::vector<std::string> paths;
        ~Folders() {
            std::error_code ignored;
            for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
        }
    } folders{{folder, runtime}};
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("TESSARINE_KEYCHAIN_DIR");
    ::setenv("TESSARINEFS_FILE_LOG", "0", 1);
    const std::string mountRoot = folder + "/mnt";
    std::filesystem::create_directories(mountRoot);
    ::setenv("TESSARINE_MOUNT_ROOT", mountRoot.c_str(), 1);
    ::setenv("TESSARINE_FS_EXE", TESSARINEFS_PATH, 1);
    ScopedKeychainValue keychain(std::make_shared<LiveKeychainItems>());

    const std::string container = folder + "/Bench.tvc";
    if (!writeBenchTree(folder + "/tree")) return 1;
    ::setenv("TVM_PASSWORD", kBenchPassword, 1);
    const int made = testing::runProgram(
        {TESSARINE_FIXTURE_EXE, "container", "--fs", "ext4", "--from", folder + "/tree", container});
    ::unsetenv("TVM_PASSWORD");
    std::filesystem::remove_all(folder + "/tree");
    if (made != 0) {
        std::printf("tessarine-fixture could not make the container\n");
        return 1;
    }

    QCoreApplication application(argc, argv);
    registerMainActor();
    testing::NativeRoadUndo undo(mountRoot, container);
    testing::NativeRoadRequest request;
    request.container = container;
    request.password = kBenchPassword;
    request.mountRoot = mountRoot;
    request.host = TESSARINEFS_PATH;
    testing::NativeRoadTravel travel;
    if (const std::exception_ptr failure = testing::travelNativeRoad(request, travel)) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::printf("the native route failed: %s\n", error.what());
        }
        return 1;
    }
    RoadFiles road;
    road.innerFile = travel.volumes.at(0).mountURL.path() + "/big.bin";
    road.diskRaw = travel.service->url.path() + "/disk.raw";
    road.device = travel.image->device;
    road.extents = fileExtents(road.innerFile);
    if (road.extents.empty()) {
        std::printf("the file's extents are unknown\n");
        return 1;
    }
    files = &road;

    benchmark::RegisterBenchmark("native route / disk.raw (256 MiB, cold)", BM_NativeRouteToDiskRaw)
        ->Iterations(6)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();

    double native = 0, raw = 0;
    for (double seconds : road.nativeSeconds) native += seconds;
    for (double seconds : road.rawSeconds) raw += seconds;
    if (native > 0 && raw > 0) {
        const double mebibytes = double(kFileBytes) / (1 << 20) * double(road.nativeSeconds.size());
        std::printf(
            "\nnative route %.0f MiB/s = %.2f of disk.raw on the same mount (%.0f MiB/s; goal >= 0.8), "
            "%zu extents\n",
            mebibytes / native, raw / native, mebibytes / raw, road.extents.size());
    }
    undo.undo();
    return 0;
}
