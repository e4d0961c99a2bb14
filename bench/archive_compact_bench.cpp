// Compacting archives of 1,000 and 10,000 clusters, half of whose blocks were
// rewritten (so every other block is dead space): the times show how the
// work grows with the number of clusters.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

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

void compactArchive(benchmark::State& state) {
    cMemoryFile built;
    if (!buildArchive(built, static_cast<uint32_t>(state.range(0)))) {
        state.SkipWithError("archive not built");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_unique<cMemoryFile>();
        file->bytes = built.bytes;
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

}  // namespace

BENCHMARK(compactArchive)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
