#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/base/byte_order.h"

namespace tessarine::apfs {

// Object types of the container format this reader meets.
enum ObjectType : uint16_t {
    kTypeContainerSuperblock = 1,
    kTypeBtree = 2,
    kTypeSpaceManager = 5,
    kTypeChunkInfoBlock = 7,
    kTypeObjectMap = 11,
    kTypeCheckpointMap = 12,
    kTypeVolumeSuperblock = 13,
};
// B-tree subtypes.
inline constexpr uint32_t kSubtypeFreeQueue = 9;
inline constexpr uint32_t kSubtypeObjectMap = 11;

// Object header fields.
inline uint64_t objectId(const uint8_t* object) { return load_le64(object + 8); }
inline uint64_t objectXid(const uint8_t* object) { return load_le64(object + 16); }
inline uint16_t objectType(const uint8_t* object) { return load_le16(object + 24); }
inline uint32_t objectSubtype(const uint8_t* object) { return load_le32(object + 28); }

// Checks an object as the scan trusts it: checksum, type, a transaction from
// 1 to `bestXid`, no flags but the storage kind (45 otherwise), a storage
// kind that exists, and no subtype outside B-trees. Fails the scan with 5.
void validateObject(const uint8_t* object, size_t length, uint16_t type, uint64_t bestXid);

// Whether the 4 bytes at `at` hold `magic`.
bool hasMagic(const uint8_t* at, const char (&magic)[5]);

}  // namespace tessarine::apfs
