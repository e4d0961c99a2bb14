#include "engine/crypto/container/modes/lrw_tables.h"

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/modes/gf_doubling.h"

namespace {

// A block as a pair of little-endian words (hi stays 0 for 8-byte blocks).
struct Wide {
    uint64_t lo, hi;
};

Wide load(const uint8_t* p, size_t b) { return {load_le64(p), b == 16 ? load_le64(p + 8) : 0}; }

void store(uint8_t* p, size_t b, Wide w) {
    store_le64(p, w.lo);
    if (b == 16) store_le64(p + 8, w.hi);
}

}  // namespace

void lrw_build_tables(const uint8_t* m, size_t b, uint8_t* tables) noexcept {
    // powers[i] = m * x^i for the 64 bit positions an index can occupy; an
    // entry is the sum of the powers of the bits set in it.
    Wide powers[64];
    powers[0] = load(m, b);
    for (int i = 1; i < 64; ++i) {
        powers[i] = powers[i - 1];
        if (b == 16)
            gf128_double(powers[i].lo, powers[i].hi);
        else
            powers[i].lo = gf64_double(powers[i].lo);
    }
    for (int p = 0; p < 16; ++p) {
        for (int v = 0; v < 16; ++v) {
            Wide entry{0, 0};
            for (int bit = 0; bit < 4; ++bit) {
                if (v >> bit & 1) {
                    entry.lo ^= powers[4 * p + bit].lo;
                    entry.hi ^= powers[4 * p + bit].hi;
                }
            }
            store(tables + (16 * p + v) * b, b, entry);
        }
    }
    secure_wipe(powers, sizeof powers);
}

void lrw_tweak(const uint8_t* tables, size_t b, uint64_t index, uint8_t* tweak) noexcept {
    Wide t{0, 0};
    for (int p = 0; p < 16; ++p) {
        const Wide e = load(tables + (16 * p + (index >> (4 * p) & 15)) * b, b);
        t.lo ^= e.lo;
        t.hi ^= e.hi;
    }
    store(tweak, b, t);
}
