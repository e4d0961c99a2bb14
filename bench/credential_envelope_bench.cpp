// Decoding an 8 MiB credential envelope of 1,000 key-file items (every check,
// every item copied out) against one plain copy of the same bytes into a
// buffer that is already there, in the same run. At the end it prints the
// decode time as a multiple of the copy time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_console.h"
#include "registry/credential_envelope.h"

namespace {

namespace envelope = tessarine::SectorProbeCredentialEnvelope;

constexpr size_t kItems = 1000;

const std::vector<uint8_t>& sampleEnvelope() {
    static const std::vector<uint8_t> blob = [] {
        const std::vector<uint8_t> password(8, 'p');
        const size_t itemBytes = (envelope::kMaximumEnvelopeBytes - 16 - password.size()) / kItems - 4;
        std::vector<std::vector<uint8_t>> items(kItems, std::vector<uint8_t>(itemBytes));
        for (size_t i = 0; i < kItems; ++i)
            for (size_t j = 0; j < itemBytes; ++j) items[i][j] = uint8_t(i * 7 + j * 13 + 1);
        return envelope::encodeCredentials(password, items, std::nullopt);
    }();
    return blob;
}

void DecodeEnvelope(benchmark::State& state) {
    const auto& blob = sampleEnvelope();
    for (auto _ : state) {
        const size_t count = envelope::decode(blob, 3, false, [](const envelope::Fields& fields) {
            benchmark::DoNotOptimize(fields.keyFiles.back().data());
            return fields.keyFiles.size();
        });
        if (count != kItems) state.SkipWithError("wrong item count");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}

void CopyEnvelope(benchmark::State& state) {
    const auto& blob = sampleEnvelope();
    std::vector<uint8_t> copy(blob.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), blob.data(), blob.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}

BENCHMARK(CopyEnvelope)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeEnvelope)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the closing ratio.
class EnvelopeRatioReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    EnvelopeRatioReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double copy = reporter.seconds["CopyEnvelope"];
    const double decode = reporter.seconds["DecodeEnvelope"];
    if (copy > 0 && decode > 0)
        std::printf("decoding an 8 MiB envelope of %zu key files takes %.2f times one copy of its bytes (goal <= 3)\n",
                    kItems, decode / copy);
    benchmark::Shutdown();
    return 0;
}
