/*
 * Loops over raw word arrays that carry the number operations, plus the Temp buffer and the
 * store() function that writes results into a bignum. Lengths are passed explicitly, and 128-bit
 * intermediates hold carries. Multiplication splits large operands recursively by Karatsuba's
 * method and falls back to the schoolbook loop for short ones. The splitting routines build their
 * parts in Temps and combine them with addInto and subFrom, so an allocation failure is passed up
 * as false.
 */
#include "engine/crypto/bignum/bignum_words.h"

#include <cstring>
#include <utility>

#include "engine/crypto/base/secure_memory.h"

namespace bignum_words {

// A count outside 1..4·kBignumMaxWords leaves the pointer null just like a failed allocation, so
// callers need one test for both.
Temp::Temp(int64_t count) {
    if (count > 0 && count <= 4 * int64_t{kBignumMaxWords})
        words_ = static_cast<uint64_t*>(secure_alloc_zeroed(static_cast<size_t>(count) * sizeof(uint64_t)));
}

Temp::~Temp() { secure_free(words_); }

int32_t significant(const uint64_t* w, int32_t n) {
    while (n > 0 && w[n - 1] == 0) --n;
    return n;
}

// Trimming first makes zero words on top irrelevant, and then a longer number is the larger one. A
// null array is fine with length 0.
int compare(const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb) {
    na = significant(a, na);
    nb = significant(b, nb);
    if (na != nb) return na < nb ? -1 : 1;
    for (int32_t i = na - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void add(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb) {
    // The longer operand becomes a, so only b needs the bounds test in the loop.
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    uint64_t carry = 0;
    for (int32_t i = 0; i < na; ++i) {
        u128 s = u128{a[i]} + (i < nb ? b[i] : 0) + carry;
        r[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    r[na] = carry;
}

// A returned borrow of 1 means a < b, and r then holds the difference modulo 2^(64·na). Words of b
// from na upwards are ignored. For a = {0, 1} and b = {1}, r is {2^64 - 1, 0} with no borrow left.
uint64_t sub(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb) {
    uint64_t borrow = 0;
    for (int32_t i = 0; i < na; ++i) {
        const uint64_t bi = i < nb ? b[i] : 0;
        const uint64_t d = a[i] - bi - borrow;
        borrow = (a[i] < bi || (a[i] == bi && borrow)) ? 1 : 0;
        r[i] = d;
    }
    return borrow;
}

uint64_t addInto(uint64_t* r, int32_t rn, const uint64_t* a, int32_t na) {
    uint64_t carry = 0;
    int32_t i = 0;
    for (; i < na && i < rn; ++i) {
        u128 s = u128{r[i]} + a[i] + carry;
        r[i] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    // Past the end of a only a carry can change r, and it travels on only while words wrap to 0.
    for (; carry && i < rn; ++i) carry = ++r[i] == 0 ? 1 : 0;
    return carry;
}

uint64_t subFrom(uint64_t* r, int32_t rn, const uint64_t* a, int32_t na) {
    uint64_t borrow = 0;
    int32_t i = 0;
    for (; i < na && i < rn; ++i) {
        const uint64_t ri = r[i];
        r[i] = ri - a[i] - borrow;
        borrow = (ri < a[i] || (ri == a[i] && borrow)) ? 1 : 0;
    }
    // The decrement wraps only a word that was 0, and just that case passes the borrow on.
    for (; borrow && i < rn; ++i) borrow = r[i]-- == 0 ? 1 : 0;
    return borrow;
}

void mulSchoolbook(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb) {
    // Clearing r first means it must not overlap a or b.
    std::memset(r, 0, sizeof(uint64_t) * static_cast<size_t>(na + nb));
    for (int32_t i = 0; i < na; ++i) {
        uint64_t carry = 0;
        for (int32_t j = 0; j < nb; ++j) {
            // The sum cannot overflow: (2^64 - 1)^2 + 2·(2^64 - 1) is exactly 2^128 - 1.
            u128 t = u128{a[i]} * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        r[i + nb] = carry;
    }
}

namespace {

constexpr int32_t kKaratsubaWords = 16;

// |x - y| of two halves into out (width words); true when x < y.
bool absDifference(uint64_t* out, const uint64_t* x, int32_t nx, const uint64_t* y, int32_t ny, int32_t width) {
    std::memset(out, 0, sizeof(uint64_t) * static_cast<size_t>(width));
    if (compare(x, nx, y, ny) >= 0) {
        if (nx) std::memcpy(out, x, sizeof(uint64_t) * static_cast<size_t>(nx));
        subFrom(out, width, y, ny);
        return false;
    }
    if (ny) std::memcpy(out, y, sizeof(uint64_t) * static_cast<size_t>(ny));
    subFrom(out, width, x, nx);
    return true;
}

// Length of the part of an n-word number that starts at from, at most count words. It is 0 when a
// short operand has no high half.
int32_t clampLength(int32_t n, int32_t from, int32_t count) {
    const int32_t available = n - from;
    if (available <= 0) return 0;
    return available < count ? available : count;
}

}  // namespace

// a = a1·B^h + a0, b = b1·B^h + b0; the middle term is z0 + z2 ∓ |a1-a0|·|b1-b0|.
bool mulKaratsuba(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb) {
    // Taken before trimming, since the caller expects all na + nb words of r to be written.
    const int32_t total = na + nb;
    na = significant(a, na);
    nb = significant(b, nb);
    if (na <= kKaratsubaWords || nb <= kKaratsubaWords) {
        std::memset(r, 0, sizeof(uint64_t) * static_cast<size_t>(total));
        if (na && nb) mulSchoolbook(r, a, na, b, nb);
        return true;
    }
    // Both operands split at the same h, half the longer one. For 17 and 20 words h is 10, giving
    // halves of 10 + 7 and 10 + 10.
    const int32_t h = (na > nb ? na : nb) / 2;
    const int32_t na0 = clampLength(na, 0, h), na1 = clampLength(na, h, na);
    const int32_t nb0 = clampLength(nb, 0, h), nb1 = clampLength(nb, h, nb);
    const int32_t k = (na > nb ? na : nb) - h;  // the longer high half, at least h words
    Temp z0(2 * h), z2(na1 + nb1 + 1), da(k), db(k), d(2 * k);
    if (!z0 || !z2 || !da || !db || !d) return false;
    if (!mulKaratsuba(z0.get(), a, na0, b, nb0)) return false;
    // With an empty high half z2 keeps the zeros it was allocated with.
    if (na1 && nb1 && !mulKaratsuba(z2.get(), a + h, na1, b + h, nb1)) return false;
    const bool aNegative = absDifference(da.get(), a + h, na1, a, na0, k);
    const bool bNegative = absDifference(db.get(), b + h, nb1, b, nb0, k);
    if (!mulKaratsuba(d.get(), da.get(), k, db.get(), k)) return false;
    const int32_t nd = significant(d.get(), 2 * k);

    std::memset(r, 0, sizeof(uint64_t) * static_cast<size_t>(total));
    const int32_t nz2 = significant(z2.get(), na1 + nb1 + 1);
    addInto(r, total, z0.get(), 2 * h);
    addInto(r + 2 * h, total - 2 * h, z2.get(), nz2);
    addInto(r + h, total - h, z0.get(), 2 * h);
    addInto(r + h, total - h, z2.get(), nz2);
    // Equal signs make (a1-a0)·(b1-b0) positive, so it is subtracted. For a1 = 5, a0 = 2, b1 = 3,
    // b0 = 4 the signs differ: 8 + 15 + 3 = 26, which is 5·4 + 2·3. The additions come first, and
    // any temporary overflow past the top of r cancels out modulo its width.
    if (aNegative == bNegative)
        subFrom(r + h, total - h, d.get(), nd);
    else
        addInto(r + h, total - h, d.get(), nd);
    return true;
}

// Uses 2·a1·a0 = a1² + a0² - (a1-a0)², so all three partial products are squares. With 5 and 2
// that is 25 + 4 - 9 = 20. The sign of the difference vanishes when squared, which is why the
// result of absDifference is not used.
bool square(uint64_t* r, const uint64_t* a, int32_t na) {
    const int32_t total = 2 * na;
    na = significant(a, na);
    if (na <= kKaratsubaWords) {
        std::memset(r, 0, sizeof(uint64_t) * static_cast<size_t>(total));
        if (na) mulSchoolbook(r, a, na, a, na);
        return true;
    }
    const int32_t h = na / 2;
    const int32_t na0 = h, na1 = na - h;
    Temp z0(2 * h), z2(2 * na1), da(na1), d(2 * na1);
    if (!z0 || !z2 || !da || !d) return false;
    if (!square(z0.get(), a, na0) || !square(z2.get(), a + h, na1)) return false;
    absDifference(da.get(), a + h, na1, a, na0, na1);
    if (!square(d.get(), da.get(), na1)) return false;

    std::memset(r, 0, sizeof(uint64_t) * static_cast<size_t>(total));
    addInto(r, total, z0.get(), 2 * h);
    addInto(r + 2 * h, total - 2 * h, z2.get(), 2 * na1);
    addInto(r + h, total - h, z0.get(), 2 * h);
    addInto(r + h, total - h, z2.get(), 2 * na1);
    subFrom(r + h, total - h, d.get(), 2 * na1);
    return true;
}

int store(bignum* dest, const uint64_t* words, int32_t n) {
    const int32_t count = significant(words, n);
    // Zero is stored as one zero word, so a successful store leaves dest with a buffer.
    const int32_t needed = count > 0 ? count : 1;
    if (dest->words && dest->size >= needed) {
        if (dest->words != words) {
            // The whole buffer is cleared, not just the words about to be written, or old high
            // words would remain part of the value. For a view this writes into the lender's
            // words.
            std::memset(dest->words, 0, sizeof(uint64_t) * static_cast<size_t>(dest->size));
            if (count) std::memcpy(dest->words, words, sizeof(uint64_t) * static_cast<size_t>(count));
        }
        return 0;
    }
    if (dest->borrowed) return 3;
    if (needed > kBignumMaxWords) return 2;
    auto* fresh = static_cast<uint64_t*>(secure_alloc_zeroed(sizeof(uint64_t) * static_cast<size_t>(needed)));
    if (!fresh) return 2;
    // The words are copied before the old buffer is released, so they may lie inside it. Any
    // failure above leaves dest unchanged.
    if (count) std::memcpy(fresh, words, sizeof(uint64_t) * static_cast<size_t>(count));
    secure_free(dest->words);
    dest->words = fresh;
    dest->size = needed;
    return 0;
}

}  // namespace bignum_words
