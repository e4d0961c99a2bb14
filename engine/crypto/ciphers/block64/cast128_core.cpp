/*
 * Implements the CAST-128 block cipher: a key of up to 16 bytes is expanded into sixteen masking
 * and sixteen rotation subkeys, and 8-byte blocks then pass through a 12- or 16-round Feistel
 * network. cast_set_key calls generate twice on the same running state, and cast_crypt_block reads
 * the resulting record without changing it. Both directions share one loop and differ in the order
 * of the subkeys.
 */
#include "engine/crypto/ciphers/block64/cast128_core.h"

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block64/cast128_sboxes.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

const uint32_t (&S1)[256] = kCastSboxes[0];
const uint32_t (&S2)[256] = kCastSboxes[1];
const uint32_t (&S3)[256] = kCastSboxes[2];
const uint32_t (&S4)[256] = kCastSboxes[3];
const uint32_t (&S5)[256] = kCastSboxes[4];
const uint32_t (&S6)[256] = kCastSboxes[5];
const uint32_t (&S7)[256] = kCastSboxes[6];
const uint32_t (&S8)[256] = kCastSboxes[7];

// The 16 bytes of a 128-bit value held as four big-endian words; b(i) is byte i.
struct Quad {
    uint32_t w[4];
    // Byte 0 is the top byte of w[0]; b(5), for example, is w[1] >> 16 cut to eight bits.
    uint8_t b(int i) const { return uint8_t(w[i / 4] >> (24 - 8 * (i % 4))); }
};

// One half of the schedule: sixteen subkeys from x, which it advances.
void generate(Quad& x, uint32_t* K) {
    Quad z;
    for (int half = 0; half < 2; ++half) {
        // The steps depend on each other: the line for z.w[1] reads bytes 0-3 of z, which this
        // line has just set, so the assignments can't be reordered.
        z.w[0] = x.w[0] ^ S5[x.b(0xD)] ^ S6[x.b(0xF)] ^ S7[x.b(0xC)] ^ S8[x.b(0xE)] ^ S7[x.b(0x8)];
        z.w[1] = x.w[2] ^ S5[z.b(0x0)] ^ S6[z.b(0x2)] ^ S7[z.b(0x1)] ^ S8[z.b(0x3)] ^ S8[x.b(0xA)];
        z.w[2] = x.w[3] ^ S5[z.b(0x7)] ^ S6[z.b(0x6)] ^ S7[z.b(0x5)] ^ S8[z.b(0x4)] ^ S5[x.b(0x9)];
        z.w[3] = x.w[1] ^ S5[z.b(0xA)] ^ S6[z.b(0x9)] ^ S7[z.b(0xB)] ^ S8[z.b(0x8)] ^ S6[x.b(0xB)];
        uint32_t* k = K + 8 * half;
        // The two halves pick different byte positions from z and x, so the branches are not
        // interchangeable although they use the same tables.
        if (half == 0) {
            k[0] = S5[z.b(0x8)] ^ S6[z.b(0x9)] ^ S7[z.b(0x7)] ^ S8[z.b(0x6)] ^ S5[z.b(0x2)];
            k[1] = S5[z.b(0xA)] ^ S6[z.b(0xB)] ^ S7[z.b(0x5)] ^ S8[z.b(0x4)] ^ S6[z.b(0x6)];
            k[2] = S5[z.b(0xC)] ^ S6[z.b(0xD)] ^ S7[z.b(0x3)] ^ S8[z.b(0x2)] ^ S7[z.b(0x9)];
            k[3] = S5[z.b(0xE)] ^ S6[z.b(0xF)] ^ S7[z.b(0x1)] ^ S8[z.b(0x0)] ^ S8[z.b(0xC)];
        } else {
            k[0] = S5[z.b(0x3)] ^ S6[z.b(0x2)] ^ S7[z.b(0xC)] ^ S8[z.b(0xD)] ^ S5[z.b(0x9)];
            k[1] = S5[z.b(0x1)] ^ S6[z.b(0x0)] ^ S7[z.b(0xE)] ^ S8[z.b(0xF)] ^ S6[z.b(0xC)];
            k[2] = S5[z.b(0x7)] ^ S6[z.b(0x6)] ^ S7[z.b(0x8)] ^ S8[z.b(0x9)] ^ S7[z.b(0x2)];
            k[3] = S5[z.b(0x5)] ^ S6[z.b(0x4)] ^ S7[z.b(0xA)] ^ S8[z.b(0xB)] ^ S8[z.b(0x6)];
        }
        // x is overwritten word by word: x.b(0) to x.b(3) in the next line already belong to the
        // new x.w[0]. The next half, and the next call, continue from the x left here.
        x.w[0] = z.w[2] ^ S5[z.b(0x5)] ^ S6[z.b(0x7)] ^ S7[z.b(0x4)] ^ S8[z.b(0x6)] ^ S7[z.b(0x0)];
        x.w[1] = z.w[0] ^ S5[x.b(0x0)] ^ S6[x.b(0x2)] ^ S7[x.b(0x1)] ^ S8[x.b(0x3)] ^ S8[z.b(0x2)];
        x.w[2] = z.w[1] ^ S5[x.b(0x7)] ^ S6[x.b(0x6)] ^ S7[x.b(0x5)] ^ S8[x.b(0x4)] ^ S5[z.b(0x1)];
        x.w[3] = z.w[3] ^ S5[x.b(0xA)] ^ S6[x.b(0x9)] ^ S7[x.b(0xB)] ^ S8[x.b(0x8)] ^ S6[z.b(0x3)];
        if (half == 0) {
            k[4] = S5[x.b(0x3)] ^ S6[x.b(0x2)] ^ S7[x.b(0xC)] ^ S8[x.b(0xD)] ^ S5[x.b(0x8)];
            k[5] = S5[x.b(0x1)] ^ S6[x.b(0x0)] ^ S7[x.b(0xE)] ^ S8[x.b(0xF)] ^ S6[x.b(0xD)];
            k[6] = S5[x.b(0x7)] ^ S6[x.b(0x6)] ^ S7[x.b(0x8)] ^ S8[x.b(0x9)] ^ S7[x.b(0x3)];
            k[7] = S5[x.b(0x5)] ^ S6[x.b(0x4)] ^ S7[x.b(0xA)] ^ S8[x.b(0xB)] ^ S8[x.b(0x7)];
        } else {
            k[4] = S5[x.b(0x8)] ^ S6[x.b(0x9)] ^ S7[x.b(0x7)] ^ S8[x.b(0x6)] ^ S5[x.b(0x3)];
            k[5] = S5[x.b(0xA)] ^ S6[x.b(0xB)] ^ S7[x.b(0x5)] ^ S8[x.b(0x4)] ^ S6[x.b(0x7)];
            k[6] = S5[x.b(0xC)] ^ S6[x.b(0xD)] ^ S7[x.b(0x3)] ^ S8[x.b(0x2)] ^ S7[x.b(0x8)];
            k[7] = S5[x.b(0xE)] ^ S6[x.b(0xF)] ^ S7[x.b(0x1)] ^ S8[x.b(0x0)] ^ S8[x.b(0xD)];
        }
    }
    // z is derived from the key and would otherwise linger on the stack.
    secure_wipe(&z, sizeof z);
}

// The three round functions use the same four tables but rotate the order of add, subtract and
// XOR, both where km meets d and where the lookups are merged. The arithmetic wraps modulo 2^32.
inline uint32_t f1(uint32_t d, uint32_t km, uint32_t kr) {
    const uint32_t i = rotl32(km + d, kr);
    return ((S1[i >> 24] ^ S2[(i >> 16) & 0xff]) - S3[(i >> 8) & 0xff]) + S4[i & 0xff];
}
inline uint32_t f2(uint32_t d, uint32_t km, uint32_t kr) {
    const uint32_t i = rotl32(km ^ d, kr);
    return ((S1[i >> 24] - S2[(i >> 16) & 0xff]) + S3[(i >> 8) & 0xff]) ^ S4[i & 0xff];
}
inline uint32_t f3(uint32_t d, uint32_t km, uint32_t kr) {
    const uint32_t i = rotl32(km - d, kr);
    return ((S1[i >> 24] + S2[(i >> 16) & 0xff]) ^ S3[(i >> 8) & 0xff]) - S4[i & 0xff];
}

// Round i (0-based) uses function type i mod 3.
inline uint32_t roundFn(int i, uint32_t d, const cast_key* k) {
    switch (i % 3) {
        case 0:
            return f1(d, k->km[i], k->kr[i]);
        case 1:
            return f2(d, k->km[i], k->kr[i]);
        default:
            return f3(d, k->km[i], k->kr[i]);
    }
}

}  // namespace

int cast_set_key(int length, const uint8_t* key, cast_key* record) {
    uint8_t padded[16] = {};
    // A short key leaves zeros at the end; bytes after the sixteenth are ignored.
    for (int i = 0; i < length && i < 16; ++i) padded[i] = key[i];
    Quad x;
    for (int i = 0; i < 4; ++i) x.w[i] = load_be32(padded + 4 * i);
    uint32_t K[32];
    // x carries over between the two calls, which is what makes the second sixteen subkeys differ
    // from the first, so it must not be reloaded in between.
    generate(x, K);
    generate(x, K + 16);
    for (int i = 0; i < 16; ++i) {
        record->km[i] = K[i];
        // A 32-bit rotation needs five bits: a subkey ending in 37 modulo 64 would rotate by 5.
        record->kr[i] = K[16 + i] & 31;
    }
    // Judged by the given length, not the padded one: 10 bytes (80 bits) get 12 rounds, 11 bytes
    // get 16.
    record->fullRounds = length > 10 ? 1 : 0;
    secure_wipe(padded, sizeof padded);
    secure_wipe(&x, sizeof x);
    secure_wipe(K, sizeof K);
    return 1;
}

int cast_crypt_block(const uint8_t* in, uint8_t* out, const cast_key* record, int direction) {
    const int rounds = record->fullRounds ? 16 : 12;
    // Both halves are read before anything is written, so in and out may be the same buffer.
    uint32_t l = load_be32(in), r = load_be32(in + 4);
    for (int n = 0; n < rounds; ++n) {
        // A 12-round decryption runs i from 11 down to 0. The index also picks the function type,
        // so each round is undone with the function that made it.
        const int i = direction == 1 ? n : rounds - 1 - n;
        const uint32_t t = l ^ roundFn(i, r, record);
        l = r;
        r = t;
    }
    // Storing the halves crossed cancels the last swap, which lets the same loop invert itself
    // once the subkeys are reversed.
    store_be32(out, r);
    store_be32(out + 4, l);
    return 1;
}
