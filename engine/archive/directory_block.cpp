/*
 * Scans, appends to and compacts one directory cluster held in memory. Records are stepped over by
 * their stored length, which is why a record is validated before the scan moves past it. Adding
 * and purging change the image alone and set pendingWrite; writing it back is left to the caller.
 */
#include "engine/archive/directory_block.h"

#include <cstring>

#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/crypto/base/engine_log.h"

using namespace tva_unit;

int cDirectoryBlock::onUnitFound(uint8_t*, void*) { return TVA_OK; }

int cDirectoryBlock::onBlockDone() { return TVA_OK; }

// Record types are not looked at, so a deleted record that has not been purged still matches. The
// result points into the block's own buffer and goes stale once records are shifted.
uint8_t* cDirectoryBlock::findUnit(const std::u16string& name) const {
    uint8_t* base = data.data();
    for (uint32_t at = 0; at < length();) {
        uint8_t* u = base + at;
        if (!unitIsValid(u, length() - at)) return nullptr;
        if (unitName(u) == name) return u;
        at += unitLength(u);
    }
    return nullptr;
}

bool embeddedBodyIsSound(const uint8_t* unit) {
    return unitBody(unit) >= kMinLength + 2 * unitNameUnits(unit) && unitBody(unit) <= unitLength(unit);
}

// For an embedded record the body bytes come on top: length 200 with the body at 120 adds 80. The
// subtraction needs a body offset within the record, so addUnit runs embeddedBodyIsSound first.
uint64_t placedUnitLength(const uint8_t* unit, const std::u16string* newName) {
    uint64_t nameUnits = newName ? newName->size() : unitNameUnits(unit);
    uint64_t length = kMinLength + 2 * nameUnits;
    if (unitType(unit) == kEmbedded) length += unitLength(unit) - unitBody(unit);
    return length;
}

int cDirectoryBlock::addUnit(const uint8_t* unit, uint8_t** placed, const std::u16string* newName) {
    std::u16string name = newName ? *newName : unitName(unit);
    if (unitType(unit) == kEmbedded && !embeddedBodyIsSound(unit)) return TVA_INCONSISTENT;
    uint64_t needed = placedUnitLength(unit, newName);
    if (findUnit(name)) return TVA_EXISTS;
    // This bound also keeps the narrowing casts of needed below in range.
    if (needed + length() > kMaxLength) return TVA_BLOCK_FULL;
    uint8_t* u = data.appendSpace(nullptr, static_cast<int32_t>(needed));
    if (!u) return TVA_NO_MEMORY;
    std::memcpy(u, unit, kHeaderBytes);
    setUnitLength(u, static_cast<uint32_t>(needed));
    uint32_t nameBytes = 2 * static_cast<uint32_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        u[kHeaderBytes + 2 * i] = static_cast<uint8_t>(name[i]);
        u[kHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    u[kHeaderBytes + nameBytes] = 0;
    u[kHeaderBytes + nameBytes + 1] = 0;
    if (unitType(unit) == kEmbedded) {
        uint32_t bodyBytes = unitLength(unit) - unitBody(unit);
        uint32_t bodyAt = kHeaderBytes + nameBytes + 2;
        // The body offset counts from the record's start, so a name of another length moves it.
        // Other types keep the body field copied with the header.
        setUnitBody(u, bodyAt);
        std::memcpy(u + bodyAt, unit + unitBody(unit), bodyBytes);
    }
    pendingWrite = true;
    if (placed) *placed = u;
    return TVA_OK;
}

bool cDirectoryBlock::purgeDeleted() {
    bool any = false;
    for (uint32_t at = 0; at + kMinLength <= length();) {
        uint8_t* u = data.data() + at;
        if (unitMarker(u) != kMarker) break;
        if (!unitIsValid(u, length() - at)) {
            engine_log_line('E', __FILE__, "isValid", __LINE__, "Invalid unit length %u", unitLength(u));
            break;
        }
        uint32_t n = unitLength(u);
        if (unitType(u) != kDeleted) {
            at += n;
            continue;
        }
        // The offset stays put because the next record slides into it. With length 300 and a
        // deleted record of 50 at 100, 150 bytes move down, the last 50 are zeroed and the length
        // becomes 250.
        std::memmove(u, u + n, length() - at - n);
        std::memset(data.data() + length() - n, 0, n);
        data.resize(static_cast<int32_t>(length() - n));
        pendingWrite = true;
        any = true;
    }
    return any;
}

void cDirectoryBlock::release() {
    data.clear();
    pendingWrite = false;
    number = 0xFFFFFFFF;
    currentUnit = kBeforeFirst;
}
