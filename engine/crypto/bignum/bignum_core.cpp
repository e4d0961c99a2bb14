/*
 * Arithmetic on unsigned numbers stored as 64-bit words, least significant first. The arithmetic
 * functions trim their inputs with significant(), compute into a zeroed Temp and pass the result
 * to store(), which sizes and fills the destination, so the destination may also be an input. A
 * return of 0 is success, 2 means no memory or too many words, and 3 means an unusable argument or
 * a borrowed destination that is too small. A number either owns its buffer or borrows words from
 * another one, and the borrowed flag decides who frees them.
 */
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/bignum/bignum_words.h"

using namespace bignum_words;

void bignum_init(bignum* a) {
    a->size = 0;
    a->words = nullptr;
    a->borrowed = 0;
}

// Resetting the fields afterwards leaves a valid empty number that can be reused as a destination.
void bignum_free(bignum* a) {
    if (!a->borrowed) secure_free(a->words);
    bignum_init(a);
}

// Makes v an alias of a range of a's words without copying, so a's buffer must outlive v and
// writes through v change a. A negative count means everything from first onwards, and a count
// past the end is cut. With a->size 4, first 1 and count 9, v covers 3 words. A range that starts
// outside a gives an owned zero instead of a view.
int bignum_view(bignum* v, const bignum* a, int32_t first, int32_t count) {
    bignum_free(v);
    if (!a->words || first >= a->size || first < 0) return store(v, nullptr, 0);
    const int32_t available = a->size - first;
    v->words = a->words + first;
    v->size = count < 0 || count > available ? available : count;
    v->borrowed = 1;
    return 0;
}

int32_t bignum_top_word(const bignum* a) {
    const int32_t n = significant(a);
    return n > 0 ? n - 1 : 0;
}

// The words {0, 5} have n = 2 and 61 leading zeros in the top word, so the result is 64 + 3 = 67.
int32_t bignum_bit_length(const bignum* a) {
    const int32_t n = significant(a);
    // __builtin_clzll is undefined for 0. Past this test the top significant word is nonzero.
    if (n == 0) return 0;
    return 64 * (n - 1) + (64 - __builtin_clzll(a->words[n - 1]));
}

int bignum_compare(const bignum* a, const bignum* b) {
    return compare(a->words, significant(a), b->words, significant(b));
}

int bignum_compare_word(const bignum* a, uint64_t w) {
    const int32_t n = significant(a);
    if (n > 1) return 1;
    // Zero has no significant words, so words[0] is read only when one exists.
    const uint64_t low = n ? a->words[0] : 0;
    return low < w ? -1 : (low > w ? 1 : 0);
}

// Bits outside the stored words, negative indexes included, read as 0.
int bignum_test_bit(const bignum* a, int32_t i) {
    if (i < 0 || !a->words || i / 64 >= a->size) return 0;
    return static_cast<int>((a->words[i / 64] >> (i % 64)) & 1);
}

int bignum_set_bit(bignum* a, int32_t i) {
    if (i < 0) return 3;
    const int32_t word = i / 64;
    // The bit lies beyond the buffer, so the value is rebuilt in a longer one. Bit 130 is bit 2 of
    // word 2 and needs 3 words. The old significant words fit because n <= a->size <= word. A
    // borrowed number cannot grow, and store() then returns 3.
    if (!a->words || word >= a->size) {
        const int32_t n = significant(a);
        Temp grown(word + 1);
        if (!grown) return 2;
        if (n) std::memcpy(grown.get(), a->words, sizeof(uint64_t) * static_cast<size_t>(n));
        grown[word] |= uint64_t{1} << (i % 64);
        return store(a, grown.get(), word + 1);
    }
    a->words[word] |= uint64_t{1} << (i % 64);
    return 0;
}

int bignum_set_word(bignum* a, uint64_t w) { return store(a, &w, 1); }

int bignum_copy(bignum* r, const bignum* a) {
    if (r == a) return 0;
    const int32_t n = significant(a);
    // The copy goes through a Temp because r may be a view into a's words, and store() clears the
    // destination before filling it. Temp yields no buffer for a count of 0, hence the minimum of
    // 1.
    Temp t(n > 0 ? n : 1);
    if (!t) return 2;
    if (n) std::memcpy(t.get(), a->words, sizeof(uint64_t) * static_cast<size_t>(n));
    return store(r, t.get(), n);
}

int bignum_add(bignum* r, const bignum* a, const bignum* b) {
    const int32_t na = significant(a), nb = significant(b);
    // One extra word takes the final carry; store() drops it again when it is zero.
    const int32_t n = (na > nb ? na : nb) + 1;
    Temp t(n);
    if (!t) return 2;
    add(t.get(), a->words, na, b->words, nb);
    return store(r, t.get(), n);
}

int bignum_add_word(bignum* r, const bignum* a, uint64_t w) {
    const int32_t na = significant(a);
    Temp t(na + 1);
    if (!t) return 2;
    add(t.get(), a->words, na, &w, 1);
    return store(r, t.get(), na + 1);
}

int bignum_sub(bignum* r, const bignum* a, const bignum* b) {
    const int32_t na = significant(a), nb = significant(b);
    // Numbers have no sign, so a smaller than b is refused before r is touched. This also
    // guarantees that the borrow returned by sub() is 0.
    if (compare(a->words, na, b->words, nb) < 0) return 3;
    Temp t(na > 0 ? na : 1);
    if (!t) return 2;
    sub(t.get(), a->words, na, b->words, nb);
    return store(r, t.get(), na);
}

int bignum_sub_word(bignum* r, const bignum* a, uint64_t w) {
    const int32_t na = significant(a);
    if (compare(a->words, na, &w, 1) < 0) return 3;
    Temp t(na > 0 ? na : 1);
    if (!t) return 2;
    sub(t.get(), a->words, na, &w, 1);
    return store(r, t.get(), na);
}

int bignum_shift_left(bignum* r, const bignum* a, int32_t bits) {
    if (bits < 0) return 3;
    const int32_t na = significant(a);
    const int32_t wordShift = bits / 64, bitShift = bits % 64;
    if (na == 0) return store(r, nullptr, 0);
    // The sum is formed in 64 bits so that a huge shift cannot overflow int32_t before the limit
    // is checked.
    if (int64_t{na} + wordShift + 1 > kBignumMaxWords) return 2;
    const int32_t n = na + wordShift + 1;
    Temp t(n);
    if (!t) return 2;
    for (int32_t i = 0; i < na; ++i) {
        // A shift by 70 is one word and 6 bits. The OR keeps the high bits that the previous round
        // spilled into this word.
        t[i + wordShift] |= a->words[i] << bitShift;
        // With bitShift 0 the right shift would be by 64, which C++ leaves undefined.
        if (bitShift) t[i + wordShift + 1] = a->words[i] >> (64 - bitShift);
    }
    return store(r, t.get(), n);
}

int bignum_shift_right(bignum* r, const bignum* a, int32_t bits) {
    if (bits < 0) return 3;
    const int32_t na = significant(a);
    const int32_t wordShift = bits / 64, bitShift = bits % 64;
    // Everything is shifted out. This also covers a == 0, where na is 0.
    if (wordShift >= na) return store(r, nullptr, 0);
    const int32_t n = na - wordShift;
    Temp t(n);
    if (!t) return 2;
    for (int32_t i = 0; i < n; ++i) {
        t[i] = a->words[i + wordShift] >> bitShift;
        // The top word has no higher neighbour, so zeros move in from above.
        if (bitShift && i + wordShift + 1 < na) t[i] |= a->words[i + wordShift + 1] << (64 - bitShift);
    }
    return store(r, t.get(), n);
}

int bignum_mul_word(bignum* r, const bignum* a, uint64_t w) {
    const int32_t na = significant(a);
    Temp t(na + 1);
    if (!t) return 2;
    if (na && w) mulSchoolbook(t.get(), a->words, na, &w, 1);
    return store(r, t.get(), na + 1);
}

namespace {

enum class Method { schoolbook, karatsuba, square };

// Shared frame of the multiplications: handles zero, checks the size limit and picks the word
// routine. The Temp has exactly the na + nb words those routines fill, and r stays unchanged if
// one of them runs out of memory.
int product(bignum* r, const bignum* a, const bignum* b, Method method) {
    const int32_t na = significant(a), nb = significant(b);
    if (na == 0 || nb == 0) return store(r, nullptr, 0);
    if (int64_t{na} + nb > kBignumMaxWords) return 2;
    Temp t(na + nb);
    if (!t) return 2;
    switch (method) {
        case Method::schoolbook:
            mulSchoolbook(t.get(), a->words, na, b->words, nb);
            break;
        case Method::karatsuba:
            if (!mulKaratsuba(t.get(), a->words, na, b->words, nb)) return 2;
            break;
        case Method::square:
            if (!square(t.get(), a->words, na)) return 2;
            break;
    }
    return store(r, t.get(), na + nb);
}

}  // namespace

int bignum_mul(bignum* r, const bignum* a, const bignum* b) {
    // Squaring is chosen by address, so two distinct objects with equal values still take the
    // general path.
    return product(r, a, b, a == b ? Method::square : Method::karatsuba);
}

int bignum_mul_karatsuba(bignum* r, const bignum* a, const bignum* b) { return product(r, a, b, Method::karatsuba); }

int bignum_square(bignum* r, const bignum* a) { return product(r, a, a, Method::square); }

int bignum_mul_schoolbook(bignum* r, const bignum* a, const bignum* b) { return product(r, a, b, Method::schoolbook); }
