#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "engine/archive/cot.h"
#include "engine/archive/key_check.h"
#include "engine/archive/tva_archive.h"
#include "tests/engine/archive/memory_file.h"

namespace archive_test {

inline constexpr uint8_t kTwofish = 10;

inline std::vector<uint8_t> testKey() {
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x11 * i + 3);
    return key;
}

// A fresh archive on a memory file: a head signature and nothing else yet
// (no key block, empty data area and table), keyed with the test key.
inline void createArchive(cTVArchive& archive, cMemoryFile& file, uint8_t version) {
    std::vector<uint8_t> key = testKey();
    archive.setSessionKey(kTwofish, key.data(), static_cast<int32_t>(key.size()));
    archive.channel = &file;
    EYE_CATCH_BLOCK& s = archive.signature;
    s.setVersion(version);
    s.setSizeMarker(1);
    s.setBlockSize(16);
    s.setKeyBlockOffset(68);
    s.setHeaderSize(68);
    s.setSizeField(68);
    computeKeyCheck(archive.sessionCipher, s, false);
    file.bytes.assign(s.bytes, s.bytes + 68);
}

// Opens the archive held by the bytes with the test key.
inline std::unique_ptr<cTVArchive> reopen(cMemoryFile& file, int* result) {
    auto archive = std::make_unique<cTVArchive>();
    std::vector<uint8_t> key = testKey();
    archive->setSessionKey(kTwofish, key.data(), static_cast<int32_t>(key.size()));
    archive->channel = &file;
    *result = ReadCOTEx(*archive);
    return archive;
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Half-compressible: runs of a repeated byte and noise.
        bytes[i] = (i / 64) % 2 ? static_cast<uint8_t>(seed) : static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

inline void fill(cClusterBlock& block, uint32_t number, const std::vector<uint8_t>& contents) {
    block.number = number;
    block.data.assign(contents.data(), static_cast<int32_t>(contents.size()));
    block.pendingWrite = true;
}

}  // namespace archive_test
