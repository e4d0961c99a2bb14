// The start of a native session's lifecycle owner: the shipped executable in
// "--retire-native-tvc" mode, from its spawn to its "READY" line, against
// the spawn of /bin/true through the same start code until its output ends.
// Both run in turn in every iteration (which goes first alternates). The
// owner is then let go with no session record, so it exits at once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/volumes/native/helper_records.h"
#include "bench/bench_console.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_records.h"

namespace {

using namespace tessarine;

void ownerAgainstTrue(benchmark::State& state) {
    const std::string json = SectorProbeWorkerIdentity::forCurrentProcess().encode();
    const Uuid requestID = randomUuid();
    const std::vector<std::string> ownerArguments = NativeTVCLifecycleOwner::retireArguments(
        requestID, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    const int log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (log < 0) std::abort();

    std::chrono::nanoseconds owner{0}, plain{0};
    const auto timed = [](std::chrono::nanoseconds& total, auto work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        total += std::chrono::steady_clock::now() - start;
    };
    const auto startOwner = [&] {
        auto started = NativeTVCLifecycleOwner::start(TESSARINE_MOUNT_EXE, ownerArguments, log, nullptr);
        state.PauseTiming();
        started->closeInput();
        if (started->wait() != 0) std::abort();
        state.ResumeTiming();
    };
    // /bin/true never answers: the start ends when its output closes.
    const auto startTrue = [&] {
        try {
            NativeTVCLifecycleOwner::start("/bin/true", {}, log, nullptr);
        } catch (...) {
        }
    };
    bool ownerFirst = true;
    for (auto _ : state) {
        if (ownerFirst) {
            timed(owner, startOwner);
            timed(plain, startTrue);
        } else {
            timed(plain, startTrue);
            timed(owner, startOwner);
        }
        ownerFirst = !ownerFirst;
    }
    ::close(log);
    state.counters["ratio"] = double(owner.count()) / double(plain.count());
}

}  // namespace

int main(int argc, char** argv) {
    // The owner finds no record in a data folder of the benchmark's own.
    std::string pattern = "/var/tmp/tessarine-native-owner-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    benchmark::RegisterBenchmark("nativeLifecycleOwner/spawnToReady/inTurn", ownerAgainstTrue);
    tessarine::bench::RatioCounterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.ratio)
        std::printf("owner spawn to READY / spawn of /bin/true to its exit: %.3f (goal <= 5)\n", *reporter.ratio);
    std::filesystem::remove_all(pattern);
    return 0;
}
