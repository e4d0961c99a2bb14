#pragma once

#include <cstddef>
#include <cstdint>

class cSymAlg;

// Sector mode codes as container headers store them.
constexpr uint32_t kSectorModeLrw = 0xBC000001;
constexpr uint32_t kSectorModeCbc = 0xBC000002;
constexpr uint32_t kSectorModeXts = 0xBC000004;

constexpr size_t kSectorBytes = 512;
// Container cipher id of the no-encryption row: data passes unchanged.
constexpr uint32_t kPlainContainerId = 0xFE;

// Descriptor of one container cipher.
struct CipherAlgorithmInfo {
    uint32_t containerId;
    char name[16];  // zero-padded; a 16-byte name has no terminator
    uint64_t keyBits;
    uint64_t blockBytes;
    uint64_t keyBytes;     // key material CBC needs
    uint64_t lrwKeyBytes;  // key material LRW needs, 0 when unavailable
    uint64_t xtsKeyBytes;  // key material XTS needs, 0 when unavailable
    uint32_t registryId;
};

// A prepared volume key; its address is the key handle the volume code keeps.
// A member a mode does not use stays empty: the tweak cipher exists for XTS
// only and the LRW tables for LRW only.
struct CipherKeyContext {
    cSymAlg* dataCipher;   // keyed with the first keyBytes of the material
    cSymAlg* tweakCipher;  // keyed with the material from byte 32 on
    uint8_t* lrwTable;     // 4096 bytes in a secure block
    uint8_t* sectorTable;  // 512-byte copy of the sector table, secure block
    int32_t refCount;
};

constexpr size_t kLrwTableBytes = 4096;
