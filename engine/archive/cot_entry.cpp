/*
 * Converts table entries to and from their 16 stored bytes and grows tables on demand.
 */
#include "engine/archive/cot_entry.h"

#include <new>

#include "engine/crypto/base/byte_order.h"

void storeCOTEntry(uint8_t* out, const COTEntry& entry) {
    store_le32(out, entry.next);
    store_le64(out + 4, entry.offset);
    store_le32(out + 12, entry.length);
}

COTEntry loadCOTEntry(const uint8_t* in) { return {load_le32(in), load_le64(in + 4), load_le32(in + 12)}; }

bool growCOTTable(COTTable& table, uint32_t index) {
    constexpr uint32_t kSpare = 64;
    if (index >= 0xFFFFFFFE) return false;
    if (index < table.size()) return true;
    try {
        // Index 100 in a table of 50 gives 164 entries, 101 to 163 being spare.
        table.resize(uint64_t{index} + kSpare);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
