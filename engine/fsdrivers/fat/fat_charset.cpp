/*
 * Maps single characters by bisecting static pair tables; a missing pair leaves a character
 * unchanged in upcasing but answers 0 in the code page conversions.
 */
#include "engine/fsdrivers/fat/fat_charset.h"

#include "engine/fsdrivers/fat/tables/cp932_table.h"
#include "engine/fsdrivers/fat/tables/upcase_table.h"

namespace {

// Bisection over pairs sorted by their first member: the second, or 0.
uint16_t lookup(const uint16_t (*pairs)[2], unsigned count, uint16_t key) {
    // The key can only lie in [low, high), so an empty table answers 0 at once.
    unsigned low = 0, high = count;
    while (low < high) {
        unsigned middle = (low + high) / 2;
        if (pairs[middle][0] == key) return pairs[middle][1];
        if (pairs[middle][0] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return 0;
}

}  // namespace

uint32_t fatUpcase(uint32_t character) {
    // Without this return the cast below would cut U+10061 to U+0061 and look up the wrong
    // character.
    if (character > 0xFFFF) return character;
    uint16_t upper = lookup(kUpcasePairs, kUpcasePairCount, static_cast<uint16_t>(character));
    return upper ? upper : character;
}

uint16_t fatUnicodeToCp932(uint16_t unit) {
    if (unit < 0x80) return unit;
    return lookup(kCp932ByUnicode, kCp932PairCount, unit);
}

uint16_t fatCp932ToUnicode(uint16_t code) {
    if (code < 0x80) return code;
    return lookup(kCp932ByCode, kCp932PairCount, code);
}
