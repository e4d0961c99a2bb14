#include "engine/crypto/ciphers/block128/twofish_core.h"

#include <array>
#include <mutex>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

using Perm = std::array<uint8_t, 256>;

// q0 and q1 from their four 4-bit tables each.
constexpr uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

constexpr uint8_t ror4(uint8_t x) { return uint8_t(((x >> 1) | (x << 3)) & 0xf); }

constexpr Perm makeQ(int which) {
    Perm q{};
    const auto& t = kQt[which];
    for (int x = 0; x < 256; ++x) {
        uint8_t a0 = uint8_t(x >> 4), b0 = uint8_t(x & 15);
        uint8_t a1 = a0 ^ b0, b1 = uint8_t((a0 ^ ror4(b0) ^ (a0 << 3)) & 15);
        uint8_t a2 = t[0][a1], b2 = t[1][b1];
        uint8_t a3 = a2 ^ b2, b3 = uint8_t((a2 ^ ror4(b2) ^ (a2 << 3)) & 15);
        uint8_t a4 = t[2][a3], b4 = t[3][b3];
        q[x] = uint8_t(b4 << 4 | a4);
    }
    return q;
}

constexpr Perm kQ0 = makeQ(0);
constexpr Perm kQ1 = makeQ(1);

constexpr uint8_t gfMul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned r = 0, x = a;
    while (b) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
        b >>= 1;
    }
    return uint8_t(r);
}

constexpr unsigned kMdsPoly = 0x169;  // x^8+x^6+x^5+x^3+1
constexpr unsigned kRsPoly = 0x14d;   // x^8+x^6+x^3+x^2+1

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

uint32_t mdsColumn(int j, uint8_t y) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(gfMul(y, kMds[i][j], kMdsPoly)) << (8 * i);
    return w;
}

// MDS column j applied to the last q permutation of byte position j.
struct MdsTables {
    uint32_t t[4][256];
};

const MdsTables& mdsTables() {
    static MdsTables tables;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int x = 0; x < 256; ++x) {
            tables.t[0][x] = mdsColumn(0, kQ1[x]);
            tables.t[1][x] = mdsColumn(1, kQ0[x]);
            tables.t[2][x] = mdsColumn(2, kQ1[x]);
            tables.t[3][x] = mdsColumn(3, kQ0[x]);
        }
    });
    return tables;
}

constexpr uint8_t byteOf(uint32_t w, int j) { return uint8_t(w >> (8 * j)); }

// Everything of h before the final q and the MDS matrix, for byte position j,
// with L = (l0, l1, l2, l3).
uint8_t hInner(int j, uint8_t x, const uint32_t* l) {
    static constexpr bool kQ1At4[4] = {true, false, false, true};  // stage y3 = q?(y4) ^ l3
    static constexpr bool kQ1At3[4] = {true, true, false, false};  // stage y2 = q?(y3) ^ l2
    static constexpr bool kQ1At2[4] = {false, true, false, true};  // q?(y2) ^ l1
    static constexpr bool kQ1At1[4] = {false, false, true, true};  // q?(...) ^ l0
    uint8_t y = x;
    y = uint8_t((kQ1At4[j] ? kQ1 : kQ0)[y] ^ byteOf(l[3], j));
    y = uint8_t((kQ1At3[j] ? kQ1 : kQ0)[y] ^ byteOf(l[2], j));
    y = uint8_t((kQ1At2[j] ? kQ1 : kQ0)[y] ^ byteOf(l[1], j));
    y = uint8_t((kQ1At1[j] ? kQ1 : kQ0)[y] ^ byteOf(l[0], j));
    return y;
}

uint32_t h(uint32_t x, const uint32_t* l) {
    const MdsTables& m = mdsTables();
    uint32_t z = 0;
    for (int j = 0; j < 4; ++j) z ^= m.t[j][hInner(j, byteOf(x, j), l)];
    return z;
}

// g(x), and g(rotl(x, 8)) read straight from the bytes of x. Indices as
// full-width unsigned values: no extension between extraction and load.
inline uint32_t g(const twofish_key* k, uint32_t x) {
    return k->t01[x & 0xff][0] ^ k->t01[(x >> 8) & 0xff][1] ^ k->t23[(x >> 16) & 0xff][0] ^ k->t23[x >> 24][1];
}

inline uint32_t gRotated(const twofish_key* k, uint32_t x) {
    return k->t01[x >> 24][0] ^ k->t01[x & 0xff][1] ^ k->t23[(x >> 8) & 0xff][0] ^ k->t23[(x >> 16) & 0xff][1];
}

// N blocks through the rounds side by side: one block's rounds are a chain of
// dependent table loads, several chains keep the load units busy.
template <int N>
inline void encryptLanes(const twofish_key* key, uint32_t (&a)[N], uint32_t (&b)[N], uint32_t (&c)[N],
                         uint32_t (&d)[N]) {
    const uint32_t* k = key->subkeys;
    for (int r = 0; r < 8; ++r) {
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = g(key, a[n]), t1 = gRotated(key, b[n]);
            c[n] = rotr32(c[n] ^ (t0 + t1 + k[8 + 4 * r]), 1);
            d[n] = rotl32(d[n], 1) ^ (t0 + 2 * t1 + k[9 + 4 * r]);
        }
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = g(key, c[n]), t1 = gRotated(key, d[n]);
            a[n] = rotr32(a[n] ^ (t0 + t1 + k[10 + 4 * r]), 1);
            b[n] = rotl32(b[n], 1) ^ (t0 + 2 * t1 + k[11 + 4 * r]);
        }
    }
}

template <int N>
inline void decryptLanes(const twofish_key* key, uint32_t (&a)[N], uint32_t (&b)[N], uint32_t (&c)[N],
                         uint32_t (&d)[N]) {
    const uint32_t* k = key->subkeys;
    for (int r = 7; r >= 0; --r) {
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = g(key, c[n]), t1 = gRotated(key, d[n]);
            a[n] = rotl32(a[n], 1) ^ (t0 + t1 + k[10 + 4 * r]);
            b[n] = rotr32(b[n] ^ (t0 + 2 * t1 + k[11 + 4 * r]), 1);
        }
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            const uint32_t t0 = g(key, a[n]), t1 = gRotated(key, b[n]);
            c[n] = rotl32(c[n], 1) ^ (t0 + t1 + k[8 + 4 * r]);
            d[n] = rotr32(d[n] ^ (t0 + 2 * t1 + k[9 + 4 * r]), 1);
        }
    }
}

// N consecutive blocks, each XORed with its tweak around the cipher when there are tweaks.
template <int N>
inline void cryptGroup(const twofish_key* key, const uint8_t* in, uint8_t* out, const uint8_t* tweaks, bool encrypt) {
    const uint32_t* k = key->subkeys;
    uint32_t w[4][N], t[4][N] = {};
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) {
            if (tweaks) t[i][n] = load_le32(tweaks + 16 * n + 4 * i);
            w[i][n] = load_le32(in + 16 * n + 4 * i) ^ t[i][n];
        }
    // Encryption runs on (a, b, c, d) and leaves its result in (c, d, a, b);
    // decryption the other way round.
    const int first = encrypt ? 0 : 4;
    const int last = encrypt ? 4 : 0;
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) w[i][n] ^= k[first + i];
    if (encrypt)
        encryptLanes<N>(key, w[0], w[1], w[2], w[3]);
    else
        decryptLanes<N>(key, w[2], w[3], w[0], w[1]);
    for (int n = 0; n < N; ++n)
        for (int i = 0; i < 4; ++i) store_le32(out + 16 * n + 4 * i, w[(i + 2) % 4][n] ^ k[last + i] ^ t[i][n]);
}

// Four chains side by side keep both load ports busy; measured ahead of three
// and six (register pressure) on AVX2-era cores.
constexpr int kLanes = 4;

}  // namespace

int twofish_set_key(const uint8_t* key, twofish_key* record) {
    uint32_t m[8];
    for (int i = 0; i < 8; ++i) m[i] = load_le32(key + 4 * i);
    uint32_t me[4] = {m[0], m[2], m[4], m[6]};
    uint32_t mo[4] = {m[1], m[3], m[5], m[7]};
    for (int i = 0; i < 4; ++i) {
        uint32_t s = 0;
        for (int r = 0; r < 4; ++r) {
            uint8_t v = 0;
            for (int c = 0; c < 8; ++c) v ^= gfMul(kRs[r][c], key[8 * i + c], kRsPoly);
            s |= uint32_t(v) << (8 * r);
        }
        record->sboxKeys[3 - i] = s;  // held as S3, S2, S1, S0
    }
    constexpr uint32_t rho = 0x01010101;
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t a = h(2 * i * rho, me);
        const uint32_t b = rotl32(h((2 * i + 1) * rho, mo), 8);
        record->subkeys[2 * i] = a + b;
        record->subkeys[2 * i + 1] = rotl32(a + 2 * b, 9);
    }
    const MdsTables& mds = mdsTables();
    const uint32_t* s = record->sboxKeys;  // g uses L = (S3, S2, S1, S0)
    for (int x = 0; x < 256; ++x) {
        record->t01[x][0] = mds.t[0][hInner(0, uint8_t(x), s)];
        record->t01[x][1] = mds.t[1][hInner(1, uint8_t(x), s)];
        record->t23[x][0] = mds.t[2][hInner(2, uint8_t(x), s)];
        record->t23[x][1] = mds.t[3][hInner(3, uint8_t(x), s)];
    }
    secure_wipe(m, sizeof m);
    secure_wipe(me, sizeof me);
    secure_wipe(mo, sizeof mo);
    return 1;
}

void twofish_encrypt_block(uint8_t* block, const twofish_key* record) {
    cryptGroup<1>(record, block, block, nullptr, true);
}

void twofish_decrypt_block(uint8_t* block, const twofish_key* record) {
    cryptGroup<1>(record, block, block, nullptr, false);
}

void twofish_crypt_blocks(const twofish_key* record, const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* tweaks, bool encrypt) {
    size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes)
        cryptGroup<kLanes>(record, in + 16 * i, out + 16 * i, tweaks ? tweaks + 16 * i : nullptr, encrypt);
    for (; i < blocks; ++i)
        cryptGroup<1>(record, in + 16 * i, out + 16 * i, tweaks ? tweaks + 16 * i : nullptr, encrypt);
}
