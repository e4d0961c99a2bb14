#pragma once

#include <cstdint>

namespace tessarine {

// The storage API's packed file record: 300 bytes, little-endian, no padding.
#pragma pack(push, 1)
struct StorageFileStat {
    uint32_t attributes;
    uint64_t created;
    uint64_t accessed;
    uint64_t modified;
    uint64_t size;
    uint32_t nameLength;
    char name[260];
};
#pragma pack(pop)

static_assert(sizeof(StorageFileStat) == 300);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is read in host byte order");

}  // namespace tessarine
