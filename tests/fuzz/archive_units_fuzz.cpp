// Directory blocks as the archive's file system sees them after decryption:
// one directory block of a sound archive is damaged in plaintext (so the
// decryption and inflation that reject nearly all mutated stored bytes are
// passed), then the tree is walked, every file read and the unit tree checked
// for lost clusters without a real answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/check_lost_clusters.h"
#include "engine/archive/directory_block.h"
#include "engine/contracts/ifile_system.h"
#include "tests/engine/archive/memory_file.h"
#include "tests/fuzz/archive_walk.h"
#include "tests/fuzz/sound_archive.h"

namespace {

constexpr uint32_t kDirectoryKind = 2;

}  // namespace

// Input: a selector byte (bit 0: the folder "\d" rather than the root; bit 1:
// the rest replaces the block, else it patches it as (offset low, offset
// high, value) triples, offsets taken modulo the block's length).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    archive_test::cMemoryFile file;
    file.bytes = fuzz_seeds::soundArchive();
    cTVArchiveStorage store(nullptr);
    store.attachChannel(&file);
    if (store.openStorage(fuzz_seeds::kPassword, nullptr, 0, nullptr, 0, nullptr) != 0 || !store.fileSystem) return 0;

    uint32_t cluster = 0;
    if ((data[0] & 1) && store.getDirectoryCluster(u"\\d", &cluster) != 0) return 0;
    cDirectoryBlock block;
    block.number = cluster;
    if (store.readArchiveCluster(block, kDirectoryKind) != 0) return 0;
    if (data[0] & 2) {
        if (size < 2 || !block.data.assign(data + 1, int32_t(size - 1))) return 0;
    } else if (block.length() > 0) {
        for (size_t at = 1; at + 3 <= size; at += 3)
            block.data.data()[(size_t(data[at]) | size_t(data[at + 1]) << 8) % block.length()] = data[at + 2];
    }
    if (store.writeClusterBlock(block, kDirectoryKind, false) != 0) return 0;

    fuzz_seeds::walkArchive(*store.fileSystem, fuzz_seeds::ArchiveWalkLimits{4, 64, 1 << 16});
    checkLostClusters(store);
    return 0;
}
