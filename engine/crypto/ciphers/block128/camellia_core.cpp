/*
 * Expands a Camellia key into a record of subkeys and runs 16-byte blocks through it with
 * compile-time lookup tables, handing larger batches to vector kernels where the processor has
 * them. Key setup derives the encryption subkeys, reverses them into the decryption set, then lays
 * both out again in the forms the kernels read. From then on the direction is a choice between two
 * arrays, and one round routine serves both. The block functions take the record as const, so
 * setup must have succeeded before they run.
 */
#include "engine/crypto/ciphers/block128/camellia_core.h"

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/camellia_filters.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

// SBOX1 of RFC 3713; SBOX2-4 are rotations of it.
constexpr uint8_t kCamelliaSbox1[256] = {
    0x70, 0x82, 0x2c, 0xec, 0xb3, 0x27, 0xc0, 0xe5, 0xe4, 0x85, 0x57, 0x35, 0xea, 0x0c, 0xae, 0x41, 0x23, 0xef, 0x6b,
    0x93, 0x45, 0x19, 0xa5, 0x21, 0xed, 0x0e, 0x4f, 0x4e, 0x1d, 0x65, 0x92, 0xbd, 0x86, 0xb8, 0xaf, 0x8f, 0x7c, 0xeb,
    0x1f, 0xce, 0x3e, 0x30, 0xdc, 0x5f, 0x5e, 0xc5, 0x0b, 0x1a, 0xa6, 0xe1, 0x39, 0xca, 0xd5, 0x47, 0x5d, 0x3d, 0xd9,
    0x01, 0x5a, 0xd6, 0x51, 0x56, 0x6c, 0x4d, 0x8b, 0x0d, 0x9a, 0x66, 0xfb, 0xcc, 0xb0, 0x2d, 0x74, 0x12, 0x2b, 0x20,
    0xf0, 0xb1, 0x84, 0x99, 0xdf, 0x4c, 0xcb, 0xc2, 0x34, 0x7e, 0x76, 0x05, 0x6d, 0xb7, 0xa9, 0x31, 0xd1, 0x17, 0x04,
    0xd7, 0x14, 0x58, 0x3a, 0x61, 0xde, 0x1b, 0x11, 0x1c, 0x32, 0x0f, 0x9c, 0x16, 0x53, 0x18, 0xf2, 0x22, 0xfe, 0x44,
    0xcf, 0xb2, 0xc3, 0xb5, 0x7a, 0x91, 0x24, 0x08, 0xe8, 0xa8, 0x60, 0xfc, 0x69, 0x50, 0xaa, 0xd0, 0xa0, 0x7d, 0xa1,
    0x89, 0x62, 0x97, 0x54, 0x5b, 0x1e, 0x95, 0xe0, 0xff, 0x64, 0xd2, 0x10, 0xc4, 0x00, 0x48, 0xa3, 0xf7, 0x75, 0xdb,
    0x8a, 0x03, 0xe6, 0xda, 0x09, 0x3f, 0xdd, 0x94, 0x87, 0x5c, 0x83, 0x02, 0xcd, 0x4a, 0x90, 0x33, 0x73, 0x67, 0xf6,
    0xf3, 0x9d, 0x7f, 0xbf, 0xe2, 0x52, 0x9b, 0xd8, 0x26, 0xc8, 0x37, 0xc6, 0x3b, 0x81, 0x96, 0x6f, 0x4b, 0x13, 0xbe,
    0x63, 0x2e, 0xe9, 0x79, 0xa7, 0x8c, 0x9f, 0x6e, 0xbc, 0x8e, 0x29, 0xf5, 0xf9, 0xb6, 0x2f, 0xfd, 0xb4, 0x59, 0x78,
    0x98, 0x06, 0x6a, 0xe7, 0x46, 0x71, 0xba, 0xd4, 0x25, 0xab, 0x42, 0x88, 0xa2, 0x8d, 0xfa, 0x72, 0x07, 0xb9, 0x55,
    0xf8, 0xee, 0xac, 0x0a, 0x36, 0x49, 0x2a, 0x68, 0x3c, 0x38, 0xf1, 0xa4, 0x40, 0x28, 0xd3, 0x7b, 0xbb, 0xc9, 0x43,
    0xc1, 0x15, 0xe3, 0xad, 0xf4, 0x77, 0xc7, 0x80, 0x9e,
};

// Round keys for key setup alone: the first four drive the passes that yield ka, the last two
// those that yield kb.
constexpr uint64_t kSigma[6] = {0xA09E667F3BCC908BULL, 0xB67AE8584CAA73B2ULL, 0xC6EF372FE94F82BEULL,
                                0x54FF53A5F1D36F1CULL, 0x10E527FADE682D1DULL, 0xB05688C2B3E6C1FDULL};

// Offsets into the 34-entry subkey arrays: whitening keys at 0-3, round keys from K1 = 4 to 27,
// FL-layer keys from KE1 = 28 to 33. The AVX2 kernel uses the same offsets as plain numbers, so
// the order cannot change here alone.
enum Slot { KW1 = 0, KW2, KW3, KW4, K1, KE1 = K1 + 24 };

constexpr uint8_t s1(uint8_t x) { return kCamelliaSbox1[x]; }
constexpr uint8_t s2(uint8_t x) { return rotl8(kCamelliaSbox1[x], 1); }
// Left by 7 equals right by 1 in a byte: s3(0) turns 0x70 into 0x38.
constexpr uint8_t s3(uint8_t x) { return rotl8(kCamelliaSbox1[x], 7); }
// Rotates the input instead of the output: s4(1) reads entry 2 and gives 0x2c.
constexpr uint8_t s4(uint8_t x) { return kCamelliaSbox1[rotl8(x, 1)]; }

// The P function over the eight S-box outputs, t[0] the most significant.
constexpr uint64_t pLayer(const uint8_t* t) {
    const uint8_t t1 = t[0], t2 = t[1], t3 = t[2], t4 = t[3], t5 = t[4], t6 = t[5], t7 = t[6], t8 = t[7];
    const uint8_t y1 = t1 ^ t3 ^ t4 ^ t6 ^ t7 ^ t8, y2 = t1 ^ t2 ^ t4 ^ t5 ^ t7 ^ t8, y3 = t1 ^ t2 ^ t3 ^ t5 ^ t6 ^ t8,
                  y4 = t2 ^ t3 ^ t4 ^ t5 ^ t6 ^ t7, y5 = t1 ^ t2 ^ t6 ^ t7 ^ t8, y6 = t2 ^ t3 ^ t5 ^ t7 ^ t8,
                  y7 = t3 ^ t4 ^ t5 ^ t6 ^ t8, y8 = t1 ^ t4 ^ t5 ^ t6 ^ t7;
    return uint64_t(y1) << 56 | uint64_t(y2) << 48 | uint64_t(y3) << 40 | uint64_t(y4) << 32 | uint64_t(y5) << 24 |
           uint64_t(y6) << 16 | uint64_t(y7) << 8 | y8;
}

// P is linear, so F is the XOR of one table entry per input byte: S-box and
// P combined, eight 2 KiB tables that stay in the first-level cache.
struct SpTables {
    uint64_t t[8][256];
};

// Sends each byte value through its position's S-box with the other seven P inputs zero. For i = 0
// and b = 0, s1 gives 0x70 and P copies it into y1, y2, y3, y5 and y8, so the entry is
// 0x7070700070000070.
constexpr SpTables makeSpTables() {
    SpTables sp{};
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 256; ++b) {
            uint8_t t[8] = {};
            const auto x = uint8_t(b);
            t[i] = (i == 0 || i == 7) ? s1(x) : (i == 1 || i == 4) ? s2(x) : (i == 2 || i == 5) ? s3(x) : s4(x);
            sp.t[i][b] = pLayer(t);
        }
    return sp;
}

alignas(64) constexpr SpTables kSp = makeSpTables();

inline uint64_t F(uint64_t in, uint64_t key) {
    const uint64_t x = in ^ key;
    // The casts cut each shifted word to one byte; the top byte needs none, as a shift by 56
    // leaves only eight bits.
    return kSp.t[0][x >> 56] ^ kSp.t[1][uint8_t(x >> 48)] ^ kSp.t[2][uint8_t(x >> 40)] ^ kSp.t[3][uint8_t(x >> 32)] ^
           kSp.t[4][uint8_t(x >> 24)] ^ kSp.t[5][uint8_t(x >> 16)] ^ kSp.t[6][uint8_t(x >> 8)] ^ kSp.t[7][uint8_t(x)];
}

// x1 is mixed with the already updated x2, so the two steps cannot trade places. With x and k both
// 0x8000000000000000, the AND rotates round to 1, x2 becomes 1, x1 becomes 0x80000001, and the
// result is 0x8000000100000001.
inline uint64_t FL(uint64_t x, uint64_t k) {
    uint32_t x1 = uint32_t(x >> 32), x2 = uint32_t(x);
    const uint32_t k1 = uint32_t(k >> 32), k2 = uint32_t(k);
    x2 ^= rotl32(x1 & k1, 1);
    x1 ^= (x2 | k2);
    return uint64_t(x1) << 32 | x2;
}

// Undoes FL under the same key by taking its steps in reverse: y2 is still the value FL ORed with,
// so y1 is restored first and then serves to restore y2. 0x8000000100000001 from the example above
// goes back to 0x8000000000000000.
inline uint64_t FLinv(uint64_t y, uint64_t k) {
    uint32_t y1 = uint32_t(y >> 32), y2 = uint32_t(y);
    const uint32_t k1 = uint32_t(k >> 32), k2 = uint32_t(k);
    y1 ^= (y2 | k2);
    y2 ^= rotl32(y1 & k1, 1);
    return uint64_t(y1) << 32 | y2;
}

// The 128-bit value v rotated left by n bits, as (high, low) halves.
void rotate128(const uint64_t* v, int n, uint64_t* out) {
    uint64_t hi = v[0], lo = v[1];
    // A rotation by 64 is a swap of the halves, so 77 becomes a swap and a rotation by 13. One
    // reduction is enough because n stays below 128.
    if (n >= 64) {
        const uint64_t t = hi;
        hi = lo;
        lo = t;
        n -= 64;
    }
    // Without this exit, n = 0 (from 0 or 64) would shift a 64-bit word by 64 below, which is
    // undefined in C++.
    if (n == 0) {
        out[0] = hi, out[1] = lo;
        return;
    }
    out[0] = (hi << n) | (lo >> (64 - n));
    out[1] = (lo << n) | (hi >> (64 - n));
}

void put(uint64_t* keys, int first, int second, const uint64_t* v, int n) {
    uint64_t r[2];
    rotate128(v, n, r);
    keys[first] = r[0];
    keys[second] = r[1];
}

// Reads bits / 8 bytes of key. The length must already be checked: anything other than 128 takes
// the 24-round layout.
void buildSchedule(camellia_key* k, const uint8_t* key, int bits, bool rfcWhitening) {
    k->kl[0] = load_be64(key);
    k->kl[1] = load_be64(key + 8);
    k->kr[0] = k->kr[1] = 0;
    if (bits == 192) {
        k->kr[0] = load_be64(key + 16);
        // A 192-bit key fills only three halves; the fourth is the complement of the third.
        k->kr[1] = ~k->kr[0];
    } else if (bits == 256) {
        k->kr[0] = load_be64(key + 16);
        k->kr[1] = load_be64(key + 24);
    }
    // ka comes from four Feistel rounds over kl ^ kr, with kl XORed in again after the second.
    uint64_t d1 = k->kl[0] ^ k->kr[0], d2 = k->kl[1] ^ k->kr[1];
    d2 ^= F(d1, kSigma[0]);
    d1 ^= F(d2, kSigma[1]);
    d1 ^= k->kl[0];
    d2 ^= k->kl[1];
    d2 ^= F(d1, kSigma[2]);
    d1 ^= F(d2, kSigma[3]);
    k->ka[0] = d1, k->ka[1] = d2;
    d1 = k->ka[0] ^ k->kr[0], d2 = k->ka[1] ^ k->kr[1];
    d2 ^= F(d1, kSigma[4]);
    d1 ^= F(d2, kSigma[5]);
    k->kb[0] = d1, k->kb[1] = d2;

    uint64_t* e = k->enc;
    // With 18 rounds the slots for k19-k24 and ke5-ke6 are not assigned below and stay zero.
    for (int i = 0; i < 34; ++i) e[i] = 0;
    const int K = K1 - 1;  // k_i lives at K + i
    if (bits == 128) {
        k->longRounds = 0;
        put(e, KW1, KW2, k->kl, 0);
        put(e, K + 1, K + 2, k->ka, 0);
        put(e, K + 3, K + 4, k->kl, 15);
        put(e, K + 5, K + 6, k->ka, 15);
        put(e, KE1, KE1 + 1, k->ka, 30);
        put(e, K + 7, K + 8, k->kl, 45);
        // k9 and k10 come from different values, the high half of ka rotated by 45 and the low
        // half of kl rotated by 60, so put() does not fit here.
        uint64_t r[2];
        rotate128(k->ka, 45, r);
        e[K + 9] = r[0];
        rotate128(k->kl, 60, r);
        e[K + 10] = r[1];
        put(e, K + 11, K + 12, k->ka, 60);
        put(e, KE1 + 2, KE1 + 3, k->kl, 77);
        put(e, K + 13, K + 14, k->kl, 94);
        put(e, K + 15, K + 16, k->ka, 94);
        put(e, K + 17, K + 18, k->kl, 111);
        put(e, KW3, KW4, k->ka, 111);
    } else {
        k->longRounds = 1;
        put(e, KW1, KW2, k->kl, 0);
        put(e, K + 1, K + 2, k->kb, 0);
        put(e, K + 3, K + 4, k->kr, 15);
        put(e, K + 5, K + 6, k->ka, 15);
        put(e, KE1, KE1 + 1, k->kr, 30);
        put(e, K + 7, K + 8, k->kb, 30);
        put(e, K + 9, K + 10, k->kl, 45);
        put(e, K + 11, K + 12, k->ka, 45);
        put(e, KE1 + 2, KE1 + 3, k->kl, 60);
        put(e, K + 13, K + 14, k->kr, 60);
        put(e, K + 15, K + 16, k->kb, 60);
        put(e, K + 17, K + 18, k->kl, 77);
        put(e, KE1 + 4, KE1 + 5, k->ka, 77);
        put(e, K + 19, K + 20, k->kr, 94);
        put(e, K + 21, K + 22, k->ka, 94);
        put(e, K + 23, K + 24, k->kl, 111);
        put(e, KW3, KW4, k->kb, 111);
    }
    // Must come before the decryption set and the kernel layouts are derived, so that they inherit
    // the zeros.
    if (!rfcWhitening) {
        // Stored containers depend on this: the subkeys with rotation 0 are zero.
        e[KW1] = e[KW2] = e[K + 1] = e[K + 2] = 0;
    }

    // Reversal depends on the real round count: with 18 rounds, k18 becomes the first decryption
    // round key and k1 the last, and ke4 trades places with ke1. The whitening pairs swap as
    // pairs, kw1 with kw3 and kw2 with kw4.
    const int rounds = k->longRounds ? 24 : 18;
    const int fls = k->longRounds ? 6 : 4;
    uint64_t* d = k->dec;
    for (int i = 0; i < 34; ++i) d[i] = 0;
    d[KW1] = e[KW3], d[KW2] = e[KW4], d[KW3] = e[KW1], d[KW4] = e[KW2];
    for (int i = 1; i <= rounds; ++i) d[K + i] = e[K + rounds + 1 - i];
    for (int i = 0; i < fls; ++i) d[KE1 + i] = e[KE1 + fls - 1 - i];
    // Index 0 is encryption and 1 decryption. These are copies, so a later change to enc or dec
    // would not reach the kernels.
    camellia_filters::sliceSubkeys(e, k->sliced[0]);
    camellia_filters::sliceSubkeys(d, k->sliced[1]);
    camellia_filters::repeatSubkeys(e, k->repeated[0]);
    camellia_filters::repeatSubkeys(d, k->repeated[1]);
}

// The handle is tested first because the out-of-memory path writes through it. A bad length
// returns before that and leaves *handle as it was.
int setKey(camellia_key** handle, const uint8_t* key, int bits, bool rfcWhitening) {
    if (!handle) return 2;
    if (bits != 128 && bits != 192 && bits != 256) return 1;
    auto* k = static_cast<camellia_key*>(secure_alloc_zeroed(sizeof(camellia_key)));
    if (!k) {
        *handle = nullptr;
        return 3;
    }
    buildSchedule(k, key, bits, rfcWhitening);
    *handle = k;
    return 0;
}

// N blocks side by side: independent lanes hide the table loads' latency.
template <int N>
inline void cryptLanes(const uint64_t* s, bool longRounds, uint64_t* d1, uint64_t* d2) {
    const int K = K1 - 1;
    for (int i = 0; i < N; ++i) d1[i] ^= s[KW1], d2[i] ^= s[KW2];
    const int groups = longRounds ? 4 : 3;
    for (int g = 0; g < groups; ++g) {
        // The FL layer sits between groups of six rounds, never before the first. For g = 1 it
        // takes ke1 and ke2, and the rounds that follow start at k7.
        if (g > 0) {
            const uint64_t ka = s[KE1 + 2 * (g - 1)], kb = s[KE1 + 2 * (g - 1) + 1];
            for (int i = 0; i < N; ++i) d1[i] = FL(d1[i], ka), d2[i] = FLinv(d2[i], kb);
        }
        // Two rounds per pass, each updating the opposite half, save swapping the halves after
        // every round.
        for (int r = 0; r < 6; r += 2) {
            const uint64_t ka = s[K + 6 * g + r + 1], kb = s[K + 6 * g + r + 2];
            for (int i = 0; i < N; ++i) d2[i] ^= F(d1[i], ka);
            for (int i = 0; i < N; ++i) d1[i] ^= F(d2[i], kb);
        }
    }
}

// Loads all N blocks and tweaks before storing anything, which lets in and out be the same buffer.
// Without tweaks, t1 and t2 stay zero and the XORs change nothing.
template <int N>
inline void cryptGroup(const uint64_t* s, bool longRounds, const uint8_t* tweaks, const uint8_t* in, uint8_t* out) {
    uint64_t d1[N], d2[N], t1[N] = {}, t2[N] = {};
    for (int i = 0; i < N; ++i) {
        if (tweaks) t1[i] = load_be64(tweaks + 16 * i), t2[i] = load_be64(tweaks + 16 * i + 8);
        d1[i] = load_be64(in + 16 * i) ^ t1[i];
        d2[i] = load_be64(in + 16 * i + 8) ^ t2[i];
    }
    cryptLanes<N>(s, longRounds, d1, d2);
    for (int i = 0; i < N; ++i) {
        // d2 goes out first: this is the final swap of the halves, which also lets the reversed
        // subkeys decrypt through the same code.
        store_be64(out + 16 * i, d2[i] ^ s[KW3] ^ t1[i]);
        store_be64(out + 16 * i + 8, d1[i] ^ s[KW4] ^ t2[i]);
    }
}

void crypt(const camellia_key* k, const uint64_t* s, uint8_t* out, const uint8_t* in) {
    cryptGroup<1>(s, k->longRounds != 0, nullptr, in, out);
}

}  // namespace

int camellia_set_key(camellia_key** handle, const uint8_t* key, int bits) { return setKey(handle, key, bits, false); }

// Both setters produce the same record type with different subkeys, so data has to be decrypted
// under a record from the setter that encrypted it.
int camellia_set_key_rfc3713(camellia_key** handle, const uint8_t* key, int bits) {
    return setKey(handle, key, bits, true);
}

void camellia_encrypt_block(const camellia_key* record, uint8_t* out, const uint8_t* in) {
    crypt(record, record->enc, out, in);
}

void camellia_decrypt_block(const camellia_key* record, uint8_t* out, const uint8_t* in) {
    crypt(record, record->dec, out, in);
}

int camellia_release(camellia_key** handle) {
    if (!handle) return 2;
    secure_free(*handle);  // secure_free wipes the whole block first
    *handle = nullptr;
    return 0;
}

void camellia_portable_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                                    size_t blocks, bool decrypt) {
    const uint64_t* s = decrypt ? record->dec : record->enc;
    const bool longRounds = record->longRounds != 0;
    size_t i = 0;
    for (; i + 8 <= blocks; i += 8)
        cryptGroup<8>(s, longRounds, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i);
    // Fewer than 8 blocks remain, so one group of four is the most that fits: 15 blocks run as 8 +
    // 4 + 1 + 1 + 1.
    if (i + 4 <= blocks) {
        cryptGroup<4>(s, longRounds, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i);
        i += 4;
    }
    for (; i < blocks; ++i) cryptGroup<1>(s, longRounds, tweaks ? tweaks + 16 * i : nullptr, in + 16 * i, out + 16 * i);
}

void camellia_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                           size_t blocks, bool decrypt) {
    // The processor is queried on the first call only; initialization of function-local statics is
    // thread-safe in C++.
    static const bool gfni = camellia_gfni_available(), vaes = camellia_vaes_available(),
                      avx2 = camellia_avx2_available(), aesni = camellia_aesni_available();
    // Tries the kernels in a fixed order, each with its own minimum. On a processor with AVX2 and
    // AES-NI, 15 blocks miss the wide minimum of 20 but still reach the AES-NI kernel, while 9
    // blocks take the portable path.
    if (gfni && blocks >= kCamelliaWideFrom)
        camellia_gfni_crypt_blocks(record, tweaks, in, out, blocks, decrypt);
    else if (vaes && blocks >= kCamelliaWideFrom)
        camellia_vaes_crypt_blocks(record, tweaks, in, out, blocks, decrypt);
    else if (avx2 && blocks >= kCamelliaWideFrom)
        camellia_avx2_crypt_blocks(record, tweaks, in, out, blocks, decrypt);
    else if (aesni && blocks >= kCamelliaAesNiFrom)
        camellia_aesni_crypt_blocks(record, tweaks, in, out, blocks, decrypt);
    else
        camellia_portable_crypt_blocks(record, tweaks, in, out, blocks, decrypt);
}
