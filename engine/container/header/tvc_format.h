#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/base/wiped.h"
#include "engine/crypto/container/cipher_types.h"

// Byte layout of the current TVC header: the fixed part, the slot table, the
// key slots and the 90-byte data block that every key slot protects. All
// integers are little-endian.
namespace qkghost {

constexpr size_t kImageBytes = 20480;  // largest header length; both images have this size
constexpr size_t kFirstBlockBytes = 4096;
constexpr size_t kLengthStep = 4096;

constexpr size_t kSignatureOffset = 3;
constexpr char kSignature[] = "ZEZOV94 ";
constexpr size_t kSignatureBytes = 8;
constexpr size_t kMarkNameOffset = 15;
constexpr size_t kMarkNameBytes = 28;
constexpr size_t kKeyGenIdOffset = 43;
constexpr char kKeyGenId[] = "TV_KeyGenID";
constexpr char kLegacyKeyGenId[] = "RE_KeyGenID";
constexpr size_t kKeyGenIdBytes = 11;
constexpr size_t kVersionOffset = 54;
constexpr size_t kFormatLevelOffset = 56;
constexpr size_t kIterationsOffset = 58;
constexpr size_t kDescriptionOffset = 62;
constexpr size_t kDescriptionUnits = 21;
constexpr size_t kDescriptionBytes = 2 * kDescriptionUnits;
constexpr size_t kDataOffsetOffset = 112;
constexpr size_t kDataSizeOffset = 120;
constexpr size_t kCipherOffset = 128;
constexpr size_t kModeOffset = 132;
constexpr size_t kHashOffset = 136;
constexpr size_t kSlotTableOffset = 140;
constexpr size_t kSlotTableBytes = 512;
constexpr size_t kDigestCoveredBytes = 652;
constexpr size_t kDigestOffset = 656;
constexpr size_t kIvOffset = 1024;
constexpr size_t kIvBytes = 512;
constexpr size_t kSlotsOffset = 1536;
constexpr size_t kSlotBytes = 256;
constexpr uint32_t kMaxTableEntries = 64;
constexpr uint32_t kSlotsInFirstBlock = 10;

constexpr uint64_t kMainDataOffset = 4096;
constexpr uint64_t kMaxTailBytes = 16384;  // the most a reader takes from behind the first block
constexpr int kOpenForReading = 1;
constexpr int kOpenForWriting = 2;
constexpr uint32_t kDefaultIterations = 16384;
constexpr uint32_t kLegacyIterations = 256;
constexpr uint16_t kFormatLevel = 3;

enum SlotType : uint16_t {
    kSlotEmpty = 0,
    kSlotPassword = 1,
    kSlotPublicKey = 2,
    kSlotShamir = 3,
    kSlotHiddenFence = 4,
    kSlotSalt = 5,
    kSlotPartial = 0xFFFF,
};

// The data block.
constexpr size_t kDataBlockBytes = 90;
constexpr size_t kDbUsedLength = 0;
constexpr size_t kDbHash = 1;
constexpr size_t kDbCipher = 2;
constexpr size_t kDbMode = 6;
constexpr size_t kDbDataOffset = 10;
constexpr size_t kDbDataSize = 18;
constexpr size_t kDbKey = 26;
constexpr size_t kVolumeKeyBytes = 64;

// Password slot forms and the hidden check block.
constexpr size_t kSaltedSlotBytes = 152;
constexpr size_t kShortSlotBytes = 144;  // derived key, digest of at most 32 bytes
constexpr size_t kLongSlotBytes = 176;   // derived key, digest over 32 bytes
constexpr size_t kSlotSaltBytes = 8;
constexpr uint8_t kCheckMark[2] = {0x08, 0xBC};

// The header's little-endian fields (engine/crypto/base/byte_order.h).
inline uint16_t get16(const uint8_t* p) { return load_le16(p); }
inline uint32_t get32(const uint8_t* p) { return load_le32(p); }
inline uint64_t get64(const uint8_t* p) { return load_le64(p); }
inline void put16(uint8_t* p, uint16_t v) { store_le16(p, v); }
inline void put32(uint8_t* p, uint32_t v) { store_le32(p, v); }
inline void put64(uint8_t* p, uint64_t v) { store_le64(p, v); }

// Digest length of a hash id, 0 when the registry does not know it.
int digestSize(uint32_t hashId);
// 32 or 64: the digest area of the header digest, slots, shares and check blocks.
inline size_t digestSpan(int size) { return size > 32 ? 64 : 32; }
// Bytes compared in a digest area: the digest itself, at most the area.
inline size_t digestCompared(int size, size_t span) { return size_t(size) < span ? size_t(size) : span; }
// Bytes 0 to here (688 or 720) form the leading run of the encrypted form;
// the sector number lies right behind it and stays plain.
inline size_t leadingBytes(int size) { return kDigestOffset + digestSpan(size); }
inline size_t sectorNumberOffset(int size) { return kDigestOffset + digestSpan(size); }
inline size_t checkBlockBytes(int size) { return size > 32 ? 96 : 64; }

inline bool hasSignature(const uint8_t* image) {
    return std::memcmp(image + kSignatureOffset, kSignature, kSignatureBytes) == 0;
}
inline bool hasKeyGenId(const uint8_t* image, const char* id) {
    return std::memcmp(image + kKeyGenIdOffset, id, kKeyGenIdBytes) == 0;
}
inline uint32_t imageHash(const uint8_t* image) { return get32(image + kHashOffset); }
inline uint16_t imageVersion(const uint8_t* image) { return get16(image + kVersionOffset); }

// Slot table entries (8 bytes: u16 length, u16 type, u32 reserved).
inline uint8_t* entryAt(uint8_t* table, uint32_t i) { return table + 8 * i; }
inline const uint8_t* entryAt(const uint8_t* table, uint32_t i) { return table + 8 * i; }
inline uint16_t entryLength(const uint8_t* table, uint32_t i) { return get16(entryAt(table, i)); }
inline uint16_t entryType(const uint8_t* table, uint32_t i) { return get16(entryAt(table, i) + 2); }
inline void setEntry(uint8_t* table, uint32_t i, uint16_t length, uint16_t type) {
    put16(entryAt(table, i), length);
    put16(entryAt(table, i) + 2, type);
    put32(entryAt(table, i) + 4, 0);
}
inline uint8_t* slotTable(uint8_t* image) { return image + kSlotTableOffset; }
inline const uint8_t* slotTable(const uint8_t* image) { return image + kSlotTableOffset; }
inline uint8_t* slotAt(uint8_t* image, uint32_t i) { return image + kSlotsOffset + kSlotBytes * i; }

// Slots the table can address at header length L.
inline uint32_t tableSlotCount(uint64_t length) {
    if (length < kSlotsOffset) return 0;
    uint64_t n = (length - kSlotsOffset) / kSlotBytes;
    return n < kMaxTableEntries ? uint32_t(n) : kMaxTableEntries;
}
// Slots an encrypted header may hold at header length L (past the table's reach).
inline uint32_t rawSlotCount(uint64_t length) {
    return length < kSlotsOffset ? 0 : uint32_t((length - kSlotsOffset) / kSlotBytes);
}
inline bool occupiesSlot(uint16_t type) {
    return type != kSlotEmpty && type != kSlotHiddenFence && type != kSlotSalt && type != kSlotPartial;
}

// The reported name of a slot type.
const char* slotTypeName(uint16_t type);

// The header digest of an image with the given hash into out (64 bytes of
// room): over bytes 0-651 with the in-use mark cleared and the signature and
// key-generator id set to their current values. False for an unknown hash.
bool headerDigest(const uint8_t* image, uint32_t hashId, uint8_t* out);

// Description at 62 as UTF-8 into out (size bytes, zero-terminated).
void readDescription(const uint8_t* image, char* out, size_t size);
// Zeroes the field and stores the UTF-8 text (with its terminating zero) as at
// most 21 UTF-16 units; false when it does not convert.
bool writeDescription(uint8_t* image, const char* text);

// Used length of a data block: 26 plus the key material the mode uses.
inline uint8_t dataBlockUsedLength(uint32_t mode, uint64_t cbcKeyBytes) {
    return uint8_t(mode == kSectorModeCbc ? 26 + cbcKeyBytes : 26 + kVolumeKeyBytes);
}

}  // namespace qkghost
