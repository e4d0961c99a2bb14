#pragma once

#include <cstdint>

#include "engine/crypto/bignum/bignum.h"

// Word-array helpers shared by the number operations. Arrays are least
// significant word first and may carry zero words on top.
namespace bignum_words {

using u128 = unsigned __int128;

int32_t significant(const uint64_t* w, int32_t n);
inline int32_t significant(const bignum* a) { return a->words ? significant(a->words, a->size) : 0; }

int compare(const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb);
// r[0..max(na, nb)] = a + b (r holds max(na, nb) + 1 words).
void add(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb);
// r[0..na) = a - b for a ≥ b; returns the borrow.
uint64_t sub(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb);
// r[0..rn) += a[0..na); returns the carry out of r.
uint64_t addInto(uint64_t* r, int32_t rn, const uint64_t* a, int32_t na);
// r[0..rn) -= a[0..na); returns the borrow out of r.
uint64_t subFrom(uint64_t* r, int32_t rn, const uint64_t* a, int32_t na);
// r (na + nb words, any content) = a × b.
void mulSchoolbook(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb);
// r (na + nb words) = a × b with Karatsuba splitting; false when out of memory.
bool mulKaratsuba(uint64_t* r, const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb);
bool square(uint64_t* r, const uint64_t* a, int32_t na);

// Zeroed words from the secure allocator, wiped and freed on scope exit.
class Temp {
public:
    explicit Temp(int64_t count);
    ~Temp();
    Temp(const Temp&) = delete;
    Temp& operator=(const Temp&) = delete;
    explicit operator bool() const { return words_ != nullptr; }
    uint64_t* get() const { return words_; }
    uint64_t& operator[](int64_t i) const { return words_[i]; }

private:
    uint64_t* words_ = nullptr;
};

// Stores n result words into dest following the destination rules: a large
// enough buffer is zeroed and reused, a borrowed one too small gives 3, an owned
// one is replaced by exactly the significant words (at least one).
int store(bignum* dest, const uint64_t* words, int32_t n);

// A number that frees itself.
class Scoped {
public:
    Scoped() { bignum_init(&number_); }
    ~Scoped() { bignum_free(&number_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    bignum* get() { return &number_; }
    bignum* operator->() { return &number_; }

private:
    bignum number_;
};

}  // namespace bignum_words
