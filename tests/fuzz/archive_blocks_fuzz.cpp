// A TVA archive keyed with the fixture's session key (no password work): the
// signature search at head and tail, the cluster table read, and the decode
// of every data block the table names, chain by chain.
#include <cstddef>
#include <cstdint>

#include "engine/archive/cot.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/signature_io.h"
#include "tests/engine/archive/archive_fixture.h"

namespace {

constexpr uint32_t kMaxClusters = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    archive_test::cMemoryFile file;
    file.bytes.assign(data, data + size);
    EYE_CATCH_BLOCK signature;
    uint64_t tail = 0, fileSize = 0, position = 0;
    readSigAtTail(&file, &signature, &tail, &fileSize);
    readSignature(&file, &signature, &position, false, &tail);

    int result = 0;
    auto archive = archive_test::reopen(file, &result);
    if (result != 0) return 0;
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(archive->table.size(), kMaxClusters));
    for (uint32_t cluster = 0; cluster < count; ++cluster) {
        if (!archive->table[cluster].inUse()) continue;
        uint64_t stored = 0;
        storedChainLength(*archive, cluster, &stored);
        cClusterBlock block;
        block.number = cluster;
        readCluster(*archive, block);
    }
    return 0;
}
