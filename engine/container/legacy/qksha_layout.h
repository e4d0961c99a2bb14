#pragma once

#include <cstddef>
#include <cstdint>

// The legacy container header: a 512-byte sector at offset 0 followed by a
// 1380-byte key record. Integers are little-endian.
namespace qksha {

constexpr size_t kHeaderSectorBytes = 512;
constexpr size_t kRecordBytes = 1380;

// Header sector.
constexpr size_t kJumpOffset = 0;  // EB 3C 90; byte 0 doubles as the label marker
constexpr size_t kSignatureOffset = 3;
constexpr char kSignature[] = "ZEZOV94 ";  // 8 bytes, no terminator on disk
constexpr size_t kSignatureBytes = 8;
constexpr size_t kLabelOffset = 15;
constexpr size_t kLabelUnits = 14;
constexpr size_t kTotalSectorsOffset = 32;
constexpr size_t kKeyGenIdOffset = 43;
constexpr size_t kKeyGenIdBytes = 11;
constexpr char kKeyGenIdCreated[] = "CRYPTED_DSK";
constexpr char kKeyGenIdLegacy[] = "RE_KeyGenID";
constexpr char kKeyGenIdOther[] = "VidarazUdaz";
constexpr size_t kDescriptionOffset = 62;
constexpr size_t kDescriptionBytes = 66;
constexpr size_t kSectorFormOffset = 130;
constexpr size_t kRecordLengthOffset = 484;
constexpr size_t kDataOffsetOffset = 488;
constexpr size_t kCipherIdOffset = 496;
constexpr size_t kHashKindOffset = 500;

constexpr uint32_t kHashKindSha1 = 2;
constexpr uint32_t kHashKindSha256 = 3;
constexpr uint32_t kHashKindNoRecord = 254;
constexpr uint32_t kCreatedDataOffset = 2048;
constexpr uint16_t kCreatedSectorForm = 7;
constexpr uint8_t kCreationFill = 0x30;

// Key record.
constexpr size_t kTagOffset = 0;
constexpr size_t kTagBytes = 8;
constexpr const char* kAcceptedTags[] = {"ZEZOV98", "ZEZOV03", "ZEZOV04"};
constexpr const char* kCreatedTag = "ZEZOV03";
constexpr size_t kVersionOffset = 8;
constexpr size_t kRecordCipherOffset = 12;
constexpr size_t kHashTagOffset = 16;
constexpr size_t kRecordLengthField = 20;
constexpr size_t kSlotSizeField = 24;
constexpr size_t kSlotCountField = 28;
constexpr size_t kConstantTwoField = 32;
constexpr size_t kSlotsOffset = 36;
constexpr size_t kSlotBytes = 100;
constexpr size_t kSlotCount = 8;
constexpr size_t kKeyBlockOffset = 836;
constexpr size_t kKeyBlockBytes = 512;
constexpr size_t kCoveredBytes = 836;  // the record digest covers bytes 0..835
constexpr size_t kDigestOffset = 1348;

constexpr uint32_t kHashTagSha1 = 0x53484131;    // 'SHA1'
constexpr uint32_t kHashTagSha256 = 0x53323536;  // 'S256'

// Key slot: 96 encrypted bytes, then a u32 state whose low nibble is the kind.
constexpr size_t kSlotSealedBytes = 96;
constexpr size_t kSlotStateOffset = 96;
constexpr size_t kSlotDigestOffset = 64;
constexpr uint32_t kKindFree = 1;
constexpr uint32_t kKindPassword = 2;
constexpr uint32_t kKindUnused = 3;
constexpr uint32_t kKindVerification = 4;
constexpr uint32_t kStateFree = 0xFFFFFFF1;
constexpr uint32_t kStatePassword = 0xFFFFFFF2;
constexpr uint32_t kStateVerification = 0xFFFFFFF4;

constexpr size_t kMasterKeyBytes = 64;
constexpr size_t kHiddenStartOffset = 56;  // in the master key of a hidden-part slot
constexpr size_t kSeedBytes = 128;         // drawn from the seed pool per master key

}  // namespace qksha
