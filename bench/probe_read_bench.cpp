// Sequential decrypted-disk reads of a 64 MiB AES-XTS container through the C
// interface, against the raw AES-XTS sector throughput of the same library in
// the same run. At the end it prints the read throughput as a fraction of the
// raw one: what the interface, the engine's volume layer and the file cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/container/cipher_base.h"
#include "engine/interface/c/tvm_tvc.h"
#include "tests/support/plaintext_container.h"

namespace {

constexpr uint64_t kContainerBytes = 64ull * 1024 * 1024 + 64 * 1024;
constexpr size_t kReadBytes = 1 << 20;
constexpr const char* kPassword = "bench";

struct OpenContainer {
    std::unique_ptr<tessarine::testing::PlaintextContainer> container;
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};

    OpenContainer() {
        char path[] = "/tmp/tessarine-probe-read-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) ::close(fd);
        container = std::make_unique<tessarine::testing::PlaintextContainer>(
            path, kContainerBytes, kPassword, &tessarine::testing::PlaintextContainer::pattern);
        const int readFd = ::open(path, O_RDONLY | O_CLOEXEC);
        tvm_tvc_disk_open_key_files(readFd, 1, reinterpret_cast<const uint8_t*>(kPassword), strlen(kPassword), nullptr,
                                    0, nullptr, &disk, &info);
        ::close(readFd);
    }
    ~OpenContainer() { tvm_tvc_probe_close(&disk); }
};

OpenContainer& fixture() {
    static OpenContainer open;
    return open;
}

void ProbeRead64MiB(benchmark::State& state) {
    OpenContainer& open = fixture();
    if (!open.disk) {
        state.SkipWithError("fixture container did not open");
        return;
    }
    const uint64_t total = std::min<uint64_t>(open.info.size, 64ull << 20);
    std::vector<uint8_t> buffer(kReadBytes);
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < total; offset += kReadBytes) {
            uint64_t count = 0;
            const TVMTVCResult result = tvm_tvc_probe_read(open.disk, offset, buffer.data(), kReadBytes, &count);
            if (result.domain != 0 || count != kReadBytes) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}

void RawAesXts(benchmark::State& state) {
    CipherCrtLib library;
    CipherKeyContext* context = nullptr;
    std::vector<uint8_t> key(64);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(37 * i + 11);
    if (library.init(0xF0, kSectorModeXts) != kCipherSuccess ||
        library.prepareKey(key.data(), key.size(), cipher_zero_sector_table(), &context) != kCipherSuccess) {
        state.SkipWithError("cipher not prepared");
        return;
    }
    std::vector<uint8_t> buffer(kReadBytes, 1);
    for (auto _ : state) {
        if (cipher_decrypt_sectors(&library, context, 1, buffer.data(), buffer.data(), kReadBytes, kSectorModeXts) !=
            kCipherSuccess)
            state.SkipWithError("sector run failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    library.releaseKey(context);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kReadBytes));
}

BENCHMARK(RawAesXts)->Unit(benchmark::kMillisecond);
BENCHMARK(ProbeRead64MiB)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's throughput for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end() && !run.error_occurred)
                throughput[run.run_name.function_name] = found->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = reporter.throughput["RawAesXts"];
    const double read = reporter.throughput["ProbeRead64MiB"];
    if (raw > 0 && read > 0)
        std::printf("tvm_tvc_probe_read throughput as a fraction of raw AES-256-XTS: %.3f (%.0f MiB/s of %.0f MiB/s)\n",
                    read / raw, read / (1 << 20), raw / (1 << 20));
    benchmark::Shutdown();
    return 0;
}
