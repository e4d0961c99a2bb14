// Sector reads through the volume layer (file channel, extent map, XTS-AES
// decryption in place) against the bare cipher on the same 1 MiB runs, and
// against the file read alone. The ratios printed at the end show what a
// volume read costs on top of the cipher, and on top of cipher plus read.
// A long volume read runs on several threads, so every figure is wall-clock
// time; the same read kept on the calling thread is measured beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/volume/tv_volume.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/container/registered_library.h"

namespace {

constexpr uint64_t kRunBytes = 1024 * 1024;
constexpr uint64_t kVolumeBytes = 64 * kRunBytes;
constexpr uint64_t kDataOffset = 4096;

// The same file with its reads refused to helper threads: the volume reads
// and deciphers the whole run on the calling thread.
class SerialFileChannel final : public cFileChannel {
public:
    using cFileChannel::cFileChannel;
    bool readsAtInParallel() const override { return false; }
};

void initVolume(cFileChannel* channel, TVVolume* volume) {
    TVVolumeInfo info{};
    info.cipherId = 0xF0;
    info.sectorMode = kSectorModeXts;
    info.dataOffset = kDataOffset;
    info.dataSize = kVolumeBytes;
    info.sectorNumberPlusOne = 1;
    CipherBase* cipher = cipher_new_object();
    CipherKeyContext* key = nullptr;
    std::vector<uint8_t> keyBytes(64, 0x5A);
    if (cipher->init(0xF0, kSectorModeXts) != kCipherSuccess ||
        cipher->prepareKey(keyBytes.data(), 64, cipher_zero_sector_table(), &key) != kCipherSuccess ||
        TVInitVolume(&info, channel, 18, key, cipher, volume) != 0)
        std::abort();
}

struct Fixture {
    std::string path;
    cFileChannel* channel = nullptr;
    cFileChannel* serialChannel = nullptr;
    TVVolume volume{};
    TVVolume serialVolume{};

    Fixture() {
        static CipherCrtLib library;
        cipher_register_library(&library);
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/tessarine-volume-bench-XXXXXX";
        const int fd = mkstemp(path.data());
        std::vector<uint8_t> chunk(kRunBytes);
        std::mt19937 rng(1);
        for (auto& b : chunk) b = uint8_t(rng());
        for (uint64_t done = 0; done < kDataOffset + kVolumeBytes; done += chunk.size())
            if (pwrite(fd, chunk.data(), chunk.size(), off_t(done)) != ssize_t(chunk.size())) std::abort();
        channel = new cFileChannel(fd, true, true, path.c_str());
        serialChannel = new SerialFileChannel(::open(path.c_str(), O_RDONLY | O_CLOEXEC), true, true, path.c_str());
        initVolume(channel, &volume);
        initVolume(serialChannel, &serialVolume);
    }
    ~Fixture() {
        TVReleaseVolume(&volume);
        TVReleaseVolume(&serialVolume);
        delete channel;
        delete serialChannel;
        unlink(path.c_str());
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_CipherXtsDecrypt1MiB(benchmark::State& state) {
    TVVolume& volume = fixture().volume;
    std::vector<uint8_t> buffer(kRunBytes, 3);
    uint64_t sector = 1;
    for (auto _ : state) {
        cipher_decrypt_sectors(volume.cipher, volume.keyHandle, sector, buffer.data(), buffer.data(), kRunBytes,
                               kSectorModeXts);
        benchmark::DoNotOptimize(buffer.data());
        sector += kRunBytes / 512;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

void readVolumeRuns(benchmark::State& state, TVVolume& volume) {
    std::vector<uint8_t> buffer(kRunBytes);
    uint64_t run = 0;
    for (auto _ : state) {
        const uint64_t sector = (run++ % (kVolumeBytes / kRunBytes)) * (kRunBytes / 512);
        if (TVReadVolumeSectors(&volume, sector, buffer.data(), kRunBytes / 512) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

void BM_VolumeReadSectors1MiB(benchmark::State& state) { readVolumeRuns(state, fixture().volume); }

void BM_VolumeReadSectors1MiBOneThread(benchmark::State& state) { readVolumeRuns(state, fixture().serialVolume); }

// The file read alone, the part of a volume read that no cipher speed removes.
void BM_ChannelRead1MiB(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<uint8_t> buffer(kRunBytes);
    uint64_t run = 0;
    for (auto _ : state) {
        const uint64_t offset = kDataOffset + (run++ % (kVolumeBytes / kRunBytes)) * kRunBytes;
        if (f.channel->readBytesAt(buffer.data(), kRunBytes, offset) != int64_t(kRunBytes)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRunBytes));
}

BENCHMARK(BM_CipherXtsDecrypt1MiB)->UseRealTime();
BENCHMARK(BM_ChannelRead1MiB)->UseRealTime();
BENCHMARK(BM_VolumeReadSectors1MiB)->UseRealTime();
BENCHMARK(BM_VolumeReadSectors1MiBOneThread)->UseRealTime();

// Keeps each benchmark's throughput for the ratios: a single run's, or the
// median of repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end() && (run.aggregate_name.empty() || run.aggregate_name == "median"))
                rates[run.run_name.function_name] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double cipher = reporter.rates["BM_CipherXtsDecrypt1MiB"];
    const double channel = reporter.rates["BM_ChannelRead1MiB"];
    const double volume = reporter.rates["BM_VolumeReadSectors1MiB"];
    const double serial = reporter.rates["BM_VolumeReadSectors1MiBOneThread"];
    // Wall-clock figures: the threaded read's ratio, then the one-thread read's.
    if (cipher > 0 && volume > 0 && serial > 0)
        std::printf("volume read throughput / cipher throughput: %.3f (one thread: %.3f)\n", volume / cipher,
                    serial / cipher);
    // Reading and then deciphering take 1/channel + 1/cipher per byte; what
    // the volume layer adds shows as the shortfall from 1.
    if (cipher > 0 && channel > 0 && volume > 0 && serial > 0)
        std::printf("volume read throughput / (file read then cipher) throughput: %.3f (one thread: %.3f)\n",
                    volume * (1 / cipher + 1 / channel), serial * (1 / cipher + 1 / channel));
    benchmark::Shutdown();
    return 0;
}
