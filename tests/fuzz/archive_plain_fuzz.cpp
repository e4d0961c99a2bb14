// A valid archive built around fuzzed plaintext: the input chooses the format
// version, the cluster chains (each cluster's successor) and the clusters'
// contents; the target encodes and encrypts them with the fixture's session
// key as the archive writes them, then reopens the archive and reads every
// chain and cluster back. Mutations land in the plaintext, not in cipher or
// compressed bytes, so the cluster table, the chains and both data-block
// versions are reached on nearly every input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/archive/cot.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_archive.h"
#include "tests/engine/archive/archive_fixture.h"

namespace {

constexpr uint32_t kMaxClusters = 8;
constexpr size_t kMaxContentBytes = 4096;

}  // namespace

// Input: version byte (1 when odd, else 2), cluster count byte, one successor
// byte per cluster (its value modulo count: 0 ends the chain), then
// the contents, cut into equal parts, one per cluster.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t version = data[0] % 2 ? 1 : 2;
    const uint32_t count = 1 + data[1] % kMaxClusters;
    if (size < 2 + count) return 0;
    const uint8_t* successors = data + 2;
    const uint8_t* contents = successors + count;
    const size_t part = std::min(kMaxContentBytes, (size - 2 - count) / count);

    archive_test::cMemoryFile file;
    {
        cTVArchive archive;
        archive_test::createArchive(archive, file, version);
        std::vector<cClusterBlock> blocks(count);
        std::vector<cClusterBlock*> changed;
        for (uint32_t i = 0; i < count; ++i) {
            growCOTTable(archive.table, i);
            // Next 0 marks a free entry (cluster 0 follows no cluster): the
            // writer takes the table as the archive keeps it, every written
            // cluster in use.
            const uint32_t next = successors[i] % count;
            archive.table[i].next = next == 0 ? COTEntry::kLast : next;
            // A cluster holds at least one byte.
            const uint8_t none = 0;
            const uint8_t* bytes = part ? contents + i * part : &none;
            archive_test::fill(blocks[i], i, std::vector<uint8_t>(bytes, bytes + std::max<size_t>(part, 1)));
            changed.push_back(&blocks[i]);
        }
        if (writeClusterListToFileTail(archive, changed.data(), count, nullptr) != 0) return 0;
    }

    int result = 0;
    auto archive = archive_test::reopen(file, &result);
    if (result != 0) return 0;
    const uint32_t tableSize = static_cast<uint32_t>(std::min<size_t>(archive->table.size(), kMaxClusters));
    for (uint32_t cluster = 0; cluster < tableSize; ++cluster) {
        if (!archive->table[cluster].inUse()) continue;
        uint64_t stored = 0;
        storedChainLength(*archive, cluster, &stored);
        cClusterBlock block;
        block.number = cluster;
        readCluster(*archive, block);
    }
    return 0;
}
