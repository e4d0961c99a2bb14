// Sequential decrypted-disk reads of a 64 MiB AES-XTS container through the C
// interface, against the raw AES-XTS sector throughput of the same library in
// the same run. At the end it prints the read throughput as a fraction of the
// raw one: what the interface, the engine's volume layer and the file cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/interface/c/tvm_tvc.h"
#include "tests/support/plaintext_container.h"

namespace {

constexpr uint64_t kContainerBytes = 64ull * 1024 * 1024 + 64 * 1024;
constexpr size_t kReadBytes = 1 << 20;
constexpr const char* kPassword = "bench";

// The container's path, removed at exit and by a fatal signal (the disk checks
// that its file keeps its identity, so it cannot go while the disk is open).
char temporaryPath[] = "/tmp/tessarine-probe-read-XXXXXX";
bool temporaryMade = false;

void removeOnSignal(int signal) {
    ::unlink(temporaryPath);
    ::raise(signal);  // the handler was reset: the default action ends the process
}

void removeOnFatalSignals() {
    struct sigaction action {};
    action.sa_handler = removeOnSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

struct OpenContainer {
    TVMTVCDisk* disk = nullptr;
    TVMTVCProbeInfo info{};

    OpenContainer() {
        removeOnFatalSignals();
        const int fd = mkstemp(temporaryPath);
        if (fd < 0) return;
        ::close(fd);
        temporaryMade = true;
        try {
            container = std::make_unique<tessarine::testing::PlaintextContainer>(
                temporaryPath, kContainerBytes, kPassword, &tessarine::testing::PlaintextContainer::pattern);
            const int readFd = ::open(temporaryPath, O_RDONLY | O_CLOEXEC);
            if (readFd >= 0) {
                tvm_tvc_disk_open_key_files(readFd, 1, reinterpret_cast<const uint8_t*>(kPassword), strlen(kPassword),
                                            nullptr, 0, nullptr, &disk, &info);
                ::close(readFd);
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "fixture container: %s\n", error.what());
        }
    }
    // Runs from a static destructor: the engine tolerates a disk closed there.
    ~OpenContainer() {
        tvm_tvc_probe_close(&disk);
        container.reset();
        if (temporaryMade) ::unlink(temporaryPath);
    }

    std::unique_ptr<tessarine::testing::PlaintextContainer> container;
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

}  // namespace

int main(int argc, char** argv) {
    tessarine::bench::SampleReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double raw = reporter.median("RawAesXts");
    const double read = reporter.median("ProbeRead64MiB");
    if (raw > 0 && read > 0)
        std::printf(
            "tvm_tvc_probe_read throughput as a fraction of raw AES-256-XTS (%s of %zu): %.3f "
            "(%.0f MiB/s of %.0f MiB/s)\n",
            reporter.figureName("ProbeRead64MiB"), reporter.sampleCount("ProbeRead64MiB"), read / raw, read / (1 << 20),
            raw / (1 << 20));
    benchmark::Shutdown();
    return 0;
}
