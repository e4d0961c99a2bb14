#pragma once

#include <cstddef>
#include <cstdint>

// Unsigned integers of any length in 64-bit words, least significant first.
// Every word buffer comes from the secure allocator and is wiped on release.
// Results: 0 success, 2 no memory, 3 result does not fit a borrowed
// destination / below zero / division by zero / invalid argument, 5 no inverse.
struct bignum {
    int32_t size;      // words in the buffer
    uint64_t* words;   // null or size 0 reads as zero
    int32_t borrowed;  // a view on another number's words: never reallocated or freed
};

// Numbers larger than this many words are refused (allocation failure, 2).
inline constexpr int32_t kBignumMaxWords = 1 << 16;

void bignum_init(bignum* a);
// Wipes and frees owned words; forgets the buffer either way.
void bignum_free(bignum* a);
inline void bignum_release(bignum* a) { bignum_free(a); }
// v becomes a borrowed window on words [first, first + count) of a (count -1: to
// the end); a first beyond a's size gives an owned zero instead.
int bignum_view(bignum* v, const bignum* a, int32_t first, int32_t count);

int32_t bignum_top_word(const bignum* a);  // 0 for zero
int32_t bignum_bit_length(const bignum* a);
int bignum_compare(const bignum* a, const bignum* b);
int bignum_compare_word(const bignum* a, uint64_t w);
int bignum_test_bit(const bignum* a, int32_t i);
int bignum_set_bit(bignum* a, int32_t i);
int bignum_set_word(bignum* a, uint64_t w);
int bignum_copy(bignum* r, const bignum* a);

int bignum_add(bignum* r, const bignum* a, const bignum* b);
int bignum_add_word(bignum* r, const bignum* a, uint64_t w);
int bignum_sub(bignum* r, const bignum* a, const bignum* b);
int bignum_sub_word(bignum* r, const bignum* a, uint64_t w);
int bignum_shift_left(bignum* r, const bignum* a, int32_t bits);
int bignum_shift_right(bignum* r, const bignum* a, int32_t bits);
int bignum_mul_word(bignum* r, const bignum* a, uint64_t w);
int bignum_mul(bignum* r, const bignum* a, const bignum* b);
int bignum_mul_karatsuba(bignum* r, const bignum* a, const bignum* b);
int bignum_square(bignum* r, const bignum* a);
int bignum_mul_schoolbook(bignum* r, const bignum* a, const bignum* b);
// q or r may be null.
int bignum_divmod(bignum* q, bignum* r, const bignum* a, const bignum* d);
int bignum_mod(bignum* r, const bignum* a, const bignum* m);
int bignum_mod_add(bignum* r, const bignum* a, const bignum* b, const bignum* m);
int bignum_mod_sub(bignum* r, const bignum* a, const bignum* b, const bignum* m);
int bignum_mod_mul(bignum* r, const bignum* a, const bignum* b, const bignum* m);

// r = b^e mod m: Montgomery products for moduli above 31 bits (plain 0), else
// the binary method. An even modulus above 31 bits is refused (3). Neither
// method branches on exponent bits or indexes memory by them.
int bignum_modexp(bignum* r, const bignum* b, const bignum* e, const bignum* m, int plain);
int bignum_modexp_binary(bignum* r, const bignum* b, const bignum* e, const bignum* m);
int bignum_modexp_montgomery(bignum* r, const bignum* b, const bignum* e, const bignum* m);

// The RSA private operation r = c^d mod n on a blinded input: c·u^e for a
// fresh random unit u, exponentiated, then multiplied by u^-1. The result
// equals bignum_modexp's; the exponentiation never sees c itself.
int bignum_modexp_blinded(bignum* r, const bignum* c, const bignum* d, const bignum* n, const bignum* e);

int bignum_gcd(bignum* r, const bignum* a, const bignum* b);
// a·x + m·y = 1; x and y are magnitudes, negative reports the sign of x (y has
// the other sign). y may be null. 3 when a or m is 0, 5 when gcd(a, m) ≠ 1.
int bignum_ext_gcd(bignum* x, bignum* y, const bignum* a, const bignum* m, int* negative);
int bignum_mod_inverse(bignum* r, const bignum* a, const bignum* m);

// Montgomery arithmetic modulo an odd m of n words, R = 2^(64n).
struct montgomery_context {
    const bignum* modulus;
    int32_t n;
    uint64_t m_prime;  // -m^-1 mod 2^64
    uint64_t* one;     // R mod m (n words)
};
int montgomery_init(montgomery_context* ctx, const bignum* m);
// r = a·b·R^-1 mod m for a, b below m, all n words; scratch holds 2n + 3 words.
// Runs the same steps whatever the values.
void montgomery_mul(const montgomery_context* ctx, uint64_t* r, const uint64_t* a, const uint64_t* b,
                    uint64_t* scratch);
void montgomery_free(montgomery_context* ctx);

// Byte and record conversions.
int bignum_set_bytes(bignum* a, size_t n, const uint8_t* bytes);
int bignum_from_bytes(bignum* a, const uint8_t* bytes, size_t n);
void bignum_to_bytes(uint8_t* out, size_t n, const bignum* a);
size_t bignum_from_mpi(bignum* a, const uint8_t* data, size_t available);
bool bignum_read_mpi(bignum* a, const uint8_t* data, size_t length, size_t* position);
size_t bignum_mpi_size(const bignum* a);
size_t bignum_to_mpi(uint8_t* out, size_t capacity, const bignum* a);
bool bignum_write_mpi(uint8_t* out, size_t length, size_t* position, const bignum* a);
size_t bignum_der_content_size(const bignum* a);
size_t bignum_der_size(const bignum* a);
bool bignum_write_der_integer(uint8_t* out, size_t length, size_t* position, const bignum* a, size_t minimum);
bool bignum_from_der_integer(bignum* a, const uint8_t* data, size_t length, size_t* position);

// A temporary number that is wiped and freed when it goes out of scope.
struct scoped_bignum {
    bignum n;
    scoped_bignum() { bignum_init(&n); }
    ~scoped_bignum() { bignum_free(&n); }
    scoped_bignum(const scoped_bignum&) = delete;
    scoped_bignum& operator=(const scoped_bignum&) = delete;
    operator bignum*() { return &n; }
    operator const bignum*() const { return &n; }
};
