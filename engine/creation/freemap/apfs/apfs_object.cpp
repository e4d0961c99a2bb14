/*
 * Holds the common checks that objects pass before their fields are used; the checksum comes
 * first, so damage is reported ahead of unsupported flags.
 */
#include "engine/creation/freemap/apfs/apfs_object.h"

#include <cerrno>
#include <cstring>

#include "engine/creation/freemap/apfs/apfs_scan_failure.h"
#include "engine/interface/diskio/apfs_checksum.h"

namespace tessarine::apfs {

void validateObject(const uint8_t* object, size_t length, uint16_t type, uint64_t bestXid) {
    if (!objectChecksumValid(object, length) || objectType(object) != type) failScan(EIO);
    const uint64_t xid = objectXid(object);
    if (xid == 0 || xid > bestXid) failScan(EIO);
    const uint32_t typeWord = load_le32(object + 24);
    // Bits 16 to 29 are flags and must be clear, while the top two give the storage kind, for
    // which both set is not valid.
    if ((typeWord & 0x3FFF0000u) != 0) failScan(ENOTSUP);
    if (typeWord >= 0xC0000000u) failScan(EIO);
    if (type != kTypeBtree && objectSubtype(object) != 0) failScan(EIO);
}

bool hasMagic(const uint8_t* at, const char (&magic)[5]) { return std::memcmp(at, magic, 4) == 0; }

}  // namespace tessarine::apfs
