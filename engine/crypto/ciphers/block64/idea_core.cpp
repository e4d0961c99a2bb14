/*
 * Implements the IDEA block cipher on 16-bit words, mixing XOR, addition modulo 65536 and
 * multiplication modulo 65537. idea_set_key derives the encryption subkeys and then their inverses
 * in reverse round order, so idea_crypt_block runs the same steps in both directions and just
 * chooses the subkey array.
 */
#include "engine/crypto/ciphers/block64/idea_core.h"

namespace {

// Product modulo 65537 with 0 standing for 65536 (low-high method).
inline uint16_t mul(uint16_t a, uint16_t b) {
    // 65536 is -1 modulo 65537, so the product is 65537 - b, which is 1 - b in 16 bits: 0 times 3
    // gives 65534.
    if (a == 0) return uint16_t(1 - b);
    if (b == 0) return uint16_t(1 - a);
    const uint32_t p = uint32_t(a) * b;
    const uint16_t lo = uint16_t(p), hi = uint16_t(p >> 16);
    // hi * 65536 + lo reduces to lo - hi, plus 1 if that borrows: 2 * 40000 = 80000 has hi 1 and
    // lo 14464, giving 14463.
    return uint16_t(lo - hi + (lo < hi ? 1 : 0));
}

// Multiplicative inverse modulo 65537; 0 (65536) and 1 are their own.
uint16_t inverse(uint16_t x) {
    if (x <= 1) return x;
    // 65537 is prime, so x to the power 65535 is its inverse. The squares can reach 2^32, hence 64
    // bits.
    uint64_t result = 1, base = x, exponent = 65535;
    while (exponent) {
        if (exponent & 1) result = result * base % 65537;
        base = base * base % 65537;
        exponent >>= 1;
    }
    return uint16_t(result);
}

inline uint16_t negate(uint16_t x) { return uint16_t(0 - x); }

}  // namespace

int idea_set_key(const uint8_t* key, idea_key* record) {
    if (!key || !record) return 0;
    uint16_t* ek = record->enc;
    for (int i = 0; i < 8; ++i) ek[i] = uint16_t(key[2 * i] << 8 | key[2 * i + 1]);
    // Each group of eight is the previous one rotated left by 25 bits.
    for (int i = 8; i < 52; ++i) {
        const int base = i - i % 8 - 8;
        const int j = i % 8;
        // 25 bits are one whole word plus 9: ek[8] joins the low 7 bits of ek[1] to the top 9 of
        // ek[2].
        ek[i] = uint16_t(ek[base + (j + 1) % 8] << 9 | ek[base + (j + 2) % 8] >> 7);
    }
    uint16_t* dk = record->dec;
    for (int r = 0; r <= 8; ++r) {
        const int e = 48 - 6 * r;  // the encryption keys this decryption round undoes
        const bool outer = r == 0 || r == 8;
        dk[6 * r] = inverse(ek[e]);
        // Inner rounds exchange the two additive subkeys because the cipher crosses x2 and x3
        // after each round.
        dk[6 * r + 1] = negate(ek[e + (outer ? 1 : 2)]);
        dk[6 * r + 2] = negate(ek[e + (outer ? 2 : 1)]);
        dk[6 * r + 3] = inverse(ek[e + 3]);
        if (r < 8) {
            // Copied unchanged: the step XORs the same value into both x1 and x3, and another into
            // x2 and x4, so its inputs x1 ^ x3 and x2 ^ x4 survive and it undoes itself.
            dk[6 * r + 4] = ek[e - 2];
            dk[6 * r + 5] = ek[e - 1];
        }
    }
    return 1;
}

int idea_crypt_block(const uint8_t* in, uint8_t* out, const idea_key* record, int direction) {
    if (!in || !out || !record) return 0;
    const uint16_t* z = direction == 1 ? record->enc : record->dec;
    uint16_t x1 = uint16_t(in[0] << 8 | in[1]), x2 = uint16_t(in[2] << 8 | in[3]);
    uint16_t x3 = uint16_t(in[4] << 8 | in[5]), x4 = uint16_t(in[6] << 8 | in[7]);
    for (int r = 0; r < 8; ++r, z += 6) {
        x1 = mul(x1, z[0]);
        x2 = uint16_t(x2 + z[1]);
        x3 = uint16_t(x3 + z[2]);
        x4 = mul(x4, z[3]);
        uint16_t t2 = mul(x1 ^ x3, z[4]);
        const uint16_t t1 = mul(uint16_t(t2 + (x2 ^ x4)), z[5]);
        t2 = uint16_t(t1 + t2);
        x1 ^= t1;
        x4 ^= t2;
        t2 ^= x2;
        x2 = x3 ^ t1;
        x3 = t2;
    }
    // Taking x3 before x2 cancels the last round's crossing; z now points at subkey 48.
    const uint16_t y1 = mul(x1, z[0]), y2 = uint16_t(x3 + z[1]), y3 = uint16_t(x2 + z[2]), y4 = mul(x4, z[3]);
    const uint16_t y[4] = {y1, y2, y3, y4};
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = uint8_t(y[i] >> 8);
        out[2 * i + 1] = uint8_t(y[i]);
    }
    return 1;
}
