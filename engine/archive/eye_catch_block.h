#pragma once

#include <cstdint>

#include "engine/crypto/base/byte_order.h"

// The archive's signature block: names the format and locates every other
// region of the file. Kept as the 68 bytes it has on disk.
struct EYE_CATCH_BLOCK {
    static constexpr uint32_t kSize = 68;
    static constexpr uint32_t kShortSize = 64;  // version 1, or version 2 without the size field
    static constexpr uint32_t kLargeFormSize = 100;

    uint8_t bytes[kSize];

    uint8_t version() const { return bytes[16]; }
    uint8_t sizeMarker() const { return bytes[17]; }
    uint8_t flags() const { return bytes[18]; }
    uint8_t blockSize() const { return bytes[19]; }
    uint32_t keyBlockOffset() const { return load_le32(bytes + 20); }
    uint32_t headerSize() const { return load_le32(bytes + 24); }
    uint64_t dataSize() const { return load_le64(bytes + 28); }
    uint32_t cotSize() const { return load_le32(bytes + 36); }
    const uint8_t* keyCheck() const { return bytes + 40; }
    uint32_t position() const { return load_le32(bytes + 60); }
    uint32_t sizeField() const { return load_le32(bytes + 64); }

    void setVersion(uint8_t v) { bytes[16] = v; }
    void setSizeMarker(uint8_t v) { bytes[17] = v; }
    void setFlags(uint8_t v) { bytes[18] = v; }
    void setBlockSize(uint8_t v) { bytes[19] = v; }
    void setKeyBlockOffset(uint32_t v) { store_le32(bytes + 20, v); }
    void setHeaderSize(uint32_t v) { store_le32(bytes + 24, v); }
    void setDataSize(uint64_t v) { store_le64(bytes + 28, v); }
    void setCotSize(uint32_t v) { store_le32(bytes + 36, v); }
    uint8_t* keyCheck() { return bytes + 40; }
    void setPosition(uint32_t v) { store_le32(bytes + 60, v); }
    void setSizeField(uint32_t v) { store_le32(bytes + 64, v); }

    // The data start: signature position plus header size.
    uint64_t dataStart() const { return uint64_t{position()} + headerSize(); }
};
static_assert(sizeof(EYE_CATCH_BLOCK) == 68);

// The 16 characters every signature block begins with (no terminator counted).
const char* getArchiveEyeCatch();

// 64 for version 1 and for version 2 without a size marker, else the size field.
uint32_t sigSize(const uint8_t* block);

// Searches buffer[*position, length) for an acceptable block; on success
// *position is its offset. A candidate with a size field that is neither at
// most 68 nor 100 ends the search with failure.
bool findEyeCatchBlock(const uint8_t* buffer, uint64_t length, uint64_t* position);

// The same search told apart for a caller that has more bytes to come: when
// no candidate fits in the buffer any more, `exhausted` leaves *position at
// the first offset not yet tried.
enum class EyeCatchSearch { found, rejected, exhausted };
EyeCatchSearch searchEyeCatchBlock(const uint8_t* buffer, uint64_t length, uint64_t* position);

// Copies a found block into a record: sigSize bytes, at most 68 (a 100-byte
// form keeps its first 68). False for an unacceptable size. A 64-byte block
// leaves the size field of the record zero.
bool copySig(EYE_CATCH_BLOCK* destination, const uint8_t* block);
