// Compacting archives of 1,000 to 100,000 clusters, half of whose blocks were
// rewritten (so every other block is dead space): the median time per
// cluster of each size, and its growth against the smallest, show whether
// the work stays linear in the number of clusters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_console.h"

#include "engine/archive/archive_storage.h"
#include "engine/archive/compact.h"
#include "engine/archive/cot.h"
#include "engine/archive/tva_file_system.h"
#include "tests/engine/archive/memory_file.h"

namespace {

using archive_test::cMemoryFile;

constexpr char kPassword[] = "bench";
constexpr uint32_t kFiles = 10;

std::vector<uint8_t> contents(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

bool writeClusters(cTVArchive& archive, std::deque<cClusterBlock>& blocks, uint32_t seed) {
    std::vector<cClusterBlock*> list;
    for (cClusterBlock& block : blocks) {
        std::vector<uint8_t> data = contents(300, block.number + seed);
        block.data.assign(data.data(), static_cast<int32_t>(data.size()));
        block.pendingWrite = true;
        list.push_back(&block);
    }
    return writeClusterListToFileTail(archive, list.data(), static_cast<uint32_t>(list.size()), nullptr) == 0;
}

// Ten files whose chains hold the clusters; every other block rewritten.
bool buildArchive(cMemoryFile& file, uint32_t clusters) {
    cTVArchiveStorage store(nullptr);
    store.attachChannel(&file);
    std::vector<uint8_t> material(64, 0x42);
    if (store.createStorage(kPassword, material.data(), static_cast<int32_t>(material.size()), 0, nullptr) != 0)
        return false;
    iFileSystem& fs = *store.fileSystem;
    for (uint32_t f = 0; f < kFiles; ++f) {
        std::string path = "\\f" + std::to_string(f);
        iFileObject* object = fs.openFileTracked(path.c_str(), kOpenRead | kOpenWrite | kOpenAlways);
        if (!object) return false;
        std::vector<uint8_t> data = contents(600, f);
        int32_t written = 0;
        object->write(data.data(), static_cast<uint32_t>(data.size()), &written);
        fs.closeFileTracked(object);
    }
    store.cache->flushAll(nullptr, 0);
    std::deque<cClusterBlock> blocks;
    for (uint32_t f = 0; f < kFiles; ++f) {
        uint32_t cluster = 0;
        cSecureBytes unit;
        std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + f));
        if (store.globalFindUnit(name, &cluster, &unit) != 0) return false;
        uint32_t last = load_le32(unit.data() + 6);
        for (uint32_t i = 0; i < clusters / kFiles; ++i) {
            last = store.appendCluster(last);
            blocks.emplace_back().number = last;
        }
    }
    if (!writeClusters(store.archive, blocks, 0)) return false;
    std::deque<cClusterBlock> rewritten;
    for (size_t i = 0; i < blocks.size(); i += 2) rewritten.emplace_back().number = blocks[i].number;
    if (!writeClusters(store.archive, rewritten, 1)) return false;
    store.setFlag(false);
    return true;
}

// Built once per size: repetitions compact copies of the same archive.
const cMemoryFile* builtArchive(uint32_t clusters) {
    static std::map<uint32_t, std::unique_ptr<cMemoryFile>> built;
    auto found = built.find(clusters);
    if (found != built.end()) return found->second.get();
    auto file = std::make_unique<cMemoryFile>();
    if (!buildArchive(*file, clusters)) return nullptr;
    return built.emplace(clusters, std::move(file)).first->second.get();
}

void compactArchive(benchmark::State& state) {
    const cMemoryFile* built = builtArchive(static_cast<uint32_t>(state.range(0)));
    if (!built) {
        state.SkipWithError("archive not built");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_unique<cMemoryFile>();
        // A file on disk grows without copying what it holds: room for the
        // scratch packages written behind the data keeps the memory file alike.
        // The room is touched here, so that its page faults are not counted.
        file->bytes.resize(built->bytes.size() * 3);
        file->bytes = built->bytes;
        auto store = std::make_unique<cTVArchiveStorage>(nullptr);
        store->attachChannel(file.get());
        if (store->openStorage(kPassword, nullptr, 0, nullptr, 0, nullptr) != 0) {
            state.SkipWithError("archive not opened");
            return;
        }
        state.ResumeTiming();
        if (Compact(*store) != 0) state.SkipWithError("compaction failed");
        state.PauseTiming();
        store.reset();
        file.reset();
        state.ResumeTiming();
    }
    state.counters["clusters"] = static_cast<double>(state.range(0));
}

// Keeps every sample's time per cluster, by number of clusters; with
// aggregates alone reported, each size's median aggregate stands for them.
class PerClusterReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto clusters = run.counters.find("clusters");
            const bool sample = run.run_type == Run::RT_Iteration && run.iterations > 0;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!(sample || median) || run.error_occurred || clusters == run.counters.end() ||
                clusters->second.value <= 0)
                continue;
            // Processor time: the compaction runs on this thread alone, and
            // the machine may be busy with other work.
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double perCluster = seconds * 1e6 / clusters->second.value;
            const auto size = static_cast<uint32_t>(clusters->second.value);
            if (sample)
                samples_[size].push_back(perCluster);
            else
                reported_[size] = {perCluster, size_t(run.repetitions)};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median per-cluster time of each size, smallest size first.
    std::map<uint32_t, std::pair<double, size_t>> medians() const {
        std::map<uint32_t, std::pair<double, size_t>> result = reported_;
        for (const auto& [clusters, values] : samples_) {
            std::vector<double> v = values;
            std::sort(v.begin(), v.end());
            double m = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
            result[clusters] = {m, v.size()};
        }
        return result;
    }

private:
    std::map<uint32_t, std::vector<double>> samples_;
    std::map<uint32_t, std::pair<double, size_t>> reported_;  // median aggregate, repetitions
};

}  // namespace

int main(int argc, char** argv) {
    // Small archives compact several times per sample, so that every sample
    // lasts about as long.
    for (uint32_t clusters : {1000u, 3000u, 10000u, 30000u, 100000u})
        benchmark::RegisterBenchmark("compactArchive", compactArchive)
            ->Arg(clusters)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(std::max<uint32_t>(1, 20000 / clusters))
            ->Repetitions(5);
    PerClusterReporter reporter(tessarine::bench::consoleOptions(argc, argv));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto medians = reporter.medians();
    if (!medians.empty()) {
        const double base = medians.begin()->second.first;
        std::printf(
            "\nTime per cluster (processor time, median of samples), growth against %u clusters (goal <= 1.50):\n",
            medians.begin()->first);
        for (const auto& [clusters, figure] : medians)
            std::printf("%8u clusters %8.2f us per cluster  x%.2f  (%zu samples)\n", clusters, figure.first,
                        base > 0 ? figure.first / base : 0.0, figure.second);
    }
    benchmark::Shutdown();
    return 0;
}
