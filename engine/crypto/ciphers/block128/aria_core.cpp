/*
 * Implements the ARIA block cipher byte by byte, with its keys in a heap record owned by the
 * caller. aria_set_key allocates the record and has buildSchedule derive one key list for
 * encryption and one for decryption. Both directions then run the same crypt routine and differ
 * only in the list they pass. The record is only read after that, until aria_release frees it.
 */
#include "engine/crypto/ciphers/block128/aria_core.h"

#include <array>
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/aes_sbox.h"

namespace {

// SB2 of RFC 5794; SB1 and SB3 are the AES S-box and its inverse, SB4 the
// inverse of SB2.
constexpr uint8_t kAriaSbox2[256] = {
    0xe2, 0x4e, 0x54, 0xfc, 0x94, 0xc2, 0x4a, 0xcc, 0x62, 0x0d, 0x6a, 0x46, 0x3c, 0x4d, 0x8b, 0xd1, 0x5e, 0xfa, 0x64,
    0xcb, 0xb4, 0x97, 0xbe, 0x2b, 0xbc, 0x77, 0x2e, 0x03, 0xd3, 0x19, 0x59, 0xc1, 0x1d, 0x06, 0x41, 0x6b, 0x55, 0xf0,
    0x99, 0x69, 0xea, 0x9c, 0x18, 0xae, 0x63, 0xdf, 0xe7, 0xbb, 0x00, 0x73, 0x66, 0xfb, 0x96, 0x4c, 0x85, 0xe4, 0x3a,
    0x09, 0x45, 0xaa, 0x0f, 0xee, 0x10, 0xeb, 0x2d, 0x7f, 0xf4, 0x29, 0xac, 0xcf, 0xad, 0x91, 0x8d, 0x78, 0xc8, 0x95,
    0xf9, 0x2f, 0xce, 0xcd, 0x08, 0x7a, 0x88, 0x38, 0x5c, 0x83, 0x2a, 0x28, 0x47, 0xdb, 0xb8, 0xc7, 0x93, 0xa4, 0x12,
    0x53, 0xff, 0x87, 0x0e, 0x31, 0x36, 0x21, 0x58, 0x48, 0x01, 0x8e, 0x37, 0x74, 0x32, 0xca, 0xe9, 0xb1, 0xb7, 0xab,
    0x0c, 0xd7, 0xc4, 0x56, 0x42, 0x26, 0x07, 0x98, 0x60, 0xd9, 0xb6, 0xb9, 0x11, 0x40, 0xec, 0x20, 0x8c, 0xbd, 0xa0,
    0xc9, 0x84, 0x04, 0x49, 0x23, 0xf1, 0x4f, 0x50, 0x1f, 0x13, 0xdc, 0xd8, 0xc0, 0x9e, 0x57, 0xe3, 0xc3, 0x7b, 0x65,
    0x3b, 0x02, 0x8f, 0x3e, 0xe8, 0x25, 0x92, 0xe5, 0x15, 0xdd, 0xfd, 0x17, 0xa9, 0xbf, 0xd4, 0x9a, 0x7e, 0xc5, 0x39,
    0x67, 0xfe, 0x76, 0x9d, 0x43, 0xa7, 0xe1, 0xd0, 0xf5, 0x68, 0xf2, 0x1b, 0x34, 0x70, 0x05, 0xa3, 0x8a, 0xd5, 0x79,
    0x86, 0xa8, 0x30, 0xc6, 0x51, 0x4b, 0x1e, 0xa6, 0x27, 0xf6, 0x35, 0xd2, 0x6e, 0x24, 0x16, 0x82, 0x5f, 0xda, 0xe6,
    0x75, 0xa2, 0xef, 0x2c, 0xb2, 0x1c, 0x9f, 0x5d, 0x6f, 0x80, 0x0a, 0x72, 0x44, 0x9b, 0x6c, 0x90, 0x0b, 0x5b, 0x33,
    0x7d, 0x5a, 0x52, 0xf3, 0x61, 0xa1, 0xf7, 0xb0, 0xd6, 0x3f, 0x7c, 0x6d, 0xed, 0x14, 0xe0, 0xa5, 0x3d, 0x22, 0xb3,
    0xf8, 0x89, 0xde, 0x71, 0x1a, 0xaf, 0xba, 0xb5, 0x81,
};

struct AriaBoxes {
    std::array<uint8_t, 256> sl1[4];  // SB1, SB2, SB3, SB4
};

constexpr AriaBoxes makeBoxes() {
    AriaBoxes b{};
    for (int x = 0; x < 256; ++x) {
        b.sl1[0][x] = kAesSboxes.fwd[x];
        b.sl1[1][x] = kAriaSbox2[x];
        b.sl1[2][x] = kAesSboxes.inv[x];
        // Storing x at the position SB2 maps it to builds the inverse; SB2 is a permutation, so
        // every slot gets filled.
        b.sl1[3][kAriaSbox2[x]] = uint8_t(x);
    }
    return b;
}

constexpr AriaBoxes kBoxes = makeBoxes();

using Block = uint8_t[16];

// buildSchedule uses all three rows for every key, but starts at row 0, 1 or 2 for 16-, 24- or
// 32-byte keys and wraps round.
constexpr uint8_t kCk[3][16] = {
    {0x51, 0x7c, 0xc1, 0xb7, 0x27, 0x22, 0x0a, 0x94, 0xfe, 0x13, 0xab, 0xe8, 0xfa, 0x9a, 0x6e, 0xe0},
    {0x6d, 0xb1, 0x4a, 0xcc, 0x9e, 0x21, 0xc8, 0x20, 0xff, 0x28, 0xb1, 0xd5, 0xef, 0x5d, 0xe2, 0xb0},
    {0xdb, 0x92, 0x37, 0x1d, 0x21, 0x26, 0xe9, 0x70, 0x03, 0x24, 0x97, 0x75, 0x04, 0xe8, 0xc9, 0x0e},
};

// Substitution layer: SL1 (odd rounds) starts with SB1, SL2 (even rounds) with SB3.
void substitute(uint8_t* x, bool even) {
    // Even rounds take the tables in the order 2, 3, 0, 1. As SB3 undoes SB1 and SB4 undoes SB2,
    // each layer is the inverse of the other, which is what lets decryption reuse the encryption
    // routine.
    const auto& a = kBoxes.sl1[even ? 2 : 0];
    const auto& b = kBoxes.sl1[even ? 3 : 1];
    const auto& c = kBoxes.sl1[even ? 0 : 2];
    const auto& d = kBoxes.sl1[even ? 1 : 3];
    for (int i = 0; i < 16; i += 4) {
        x[i] = a[x[i]];
        x[i + 1] = b[x[i + 1]];
        x[i + 2] = c[x[i + 2]];
        x[i + 3] = d[x[i + 3]];
    }
}

// Each output byte is the XOR of seven input bytes. The map is its own inverse, so no second
// version is needed for decryption. x and y must not overlap, because x is still being read while
// y is written.
void diffuse(const uint8_t* x, uint8_t* y) {
    y[0] = x[3] ^ x[4] ^ x[6] ^ x[8] ^ x[9] ^ x[13] ^ x[14];
    y[1] = x[2] ^ x[5] ^ x[7] ^ x[8] ^ x[9] ^ x[12] ^ x[15];
    y[2] = x[1] ^ x[4] ^ x[6] ^ x[10] ^ x[11] ^ x[12] ^ x[15];
    y[3] = x[0] ^ x[5] ^ x[7] ^ x[10] ^ x[11] ^ x[13] ^ x[14];
    y[4] = x[0] ^ x[2] ^ x[5] ^ x[8] ^ x[11] ^ x[14] ^ x[15];
    y[5] = x[1] ^ x[3] ^ x[4] ^ x[9] ^ x[10] ^ x[14] ^ x[15];
    y[6] = x[0] ^ x[2] ^ x[7] ^ x[9] ^ x[10] ^ x[12] ^ x[13];
    y[7] = x[1] ^ x[3] ^ x[6] ^ x[8] ^ x[11] ^ x[12] ^ x[13];
    y[8] = x[0] ^ x[1] ^ x[4] ^ x[7] ^ x[10] ^ x[13] ^ x[15];
    y[9] = x[0] ^ x[1] ^ x[5] ^ x[6] ^ x[11] ^ x[12] ^ x[14];
    y[10] = x[2] ^ x[3] ^ x[5] ^ x[6] ^ x[8] ^ x[13] ^ x[15];
    y[11] = x[2] ^ x[3] ^ x[4] ^ x[7] ^ x[9] ^ x[12] ^ x[14];
    y[12] = x[1] ^ x[2] ^ x[6] ^ x[7] ^ x[9] ^ x[11] ^ x[12];
    y[13] = x[0] ^ x[3] ^ x[6] ^ x[7] ^ x[8] ^ x[10] ^ x[13];
    y[14] = x[0] ^ x[3] ^ x[4] ^ x[5] ^ x[9] ^ x[11] ^ x[14];
    y[15] = x[1] ^ x[2] ^ x[4] ^ x[5] ^ x[8] ^ x[10] ^ x[15];
}

void xorInto(uint8_t* x, const uint8_t* k) {
    for (int i = 0; i < 16; ++i) x[i] ^= k[i];
}

// One round: key addition, substitution, diffusion (odd: FO, even: FE).
void roundFn(const uint8_t* in, const uint8_t* key, bool even, uint8_t* out) {
    // Working on a copy leaves in unchanged; buildSchedule relies on this, as it needs w[0] and
    // w[1] again after passing them in.
    Block t;
    for (int i = 0; i < 16; ++i) t[i] = in[i] ^ key[i];
    substitute(t, even);
    diffuse(t, out);
}

// out = a XOR (b rotated right by n bits), on 128-bit big-endian strings.
void xorRotated(const uint8_t* a, const uint8_t* b, int n, uint8_t* out) {
    n %= 128;
    // For n = 19 this gives 2 bytes and 3 bits, so output byte 0 joins the top five bits of b[14]
    // to the low three bits of b[13].
    const int bytes = n / 8, bits = n % 8;
    for (int i = 0; i < 16; ++i) {
        const uint8_t hi = b[(i - bytes + 16) % 16];
        const uint8_t lo = b[(i - bytes - 1 + 32) % 16];
        const uint8_t r = bits ? uint8_t((hi >> bits) | (lo << (8 - bits))) : hi;
        out[i] = a[i] ^ r;
    }
}

// Uses rounds + 1 keys: one for each round and one more at the end. The input is copied first, so
// in and out may be the same block.
void crypt(const aria_key* k, const uint8_t (*keys)[16], const uint8_t* in, uint8_t* out) {
    Block x, y;
    std::memcpy(x, in, 16);
    const int n = k->rounds;
    // r starts at 0, so the odd-numbered first round has r = 0 and even is false. With 12 rounds
    // the loop runs 11 of them.
    for (int r = 0; r < n - 1; ++r) {
        roundFn(x, keys[r], r % 2 == 1, y);
        std::memcpy(x, y, 16);
    }
    // The last round has a second key addition in place of the diffusion. The round count is
    // always even, so it uses the even substitution layer.
    xorInto(x, keys[n - 1]);
    substitute(x, true);
    xorInto(x, keys[n]);
    std::memcpy(out, x, 16);
}

void buildSchedule(aria_key* k, const uint8_t* key, int length) {
    const int order = length == 16 ? 0 : length == 24 ? 1 : 2;
    // Gives 12, 14 or 16 rounds for 16, 24 or 32 key bytes.
    k->rounds = 12 + 2 * order;
    Block w[4], kr{};
    std::memcpy(w[0], key, 16);
    // Copies 0, 8 or 16 bytes; the rest of kr stays zero, which is the padding shorter keys need.
    std::memcpy(kr, key + 16, size_t(length - 16));
    // A three-step Feistel network turns the key into w[0] to w[3]: each step mixes the latest
    // word and XORs in the one before it, with kr in that place for the first step.
    roundFn(w[0], kCk[order], false, w[1]);
    xorInto(w[1], kr);
    roundFn(w[1], kCk[(order + 1) % 3], true, w[2]);
    xorInto(w[2], w[0]);
    roundFn(w[2], kCk[(order + 2) % 3], false, w[3]);
    xorInto(w[3], w[1]);
    // Right rotations by 19, 31, 128-61 and 128-31 bits, four keys each, then ek17.
    static constexpr int kShift[4] = {19, 31, 128 - 61, 128 - 31};
    // Key 4 * g + i combines w[i] with the rotated next word, and w[3] wraps round to w[0]. All
    // keys are made whatever the key length, although 12 rounds use only the first 13.
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < 4; ++i) xorRotated(w[i], w[(i + 1) % 4], kShift[g], k->enc[4 * g + i]);
    // Only 16 rounds, that is 32-byte keys, reach index 16.
    xorRotated(w[0], w[1], 128 - 19, k->enc[16]);

    const int n = k->rounds;
    std::memcpy(k->dec[0], k->enc[n], 16);
    // Decryption takes the keys in reverse. The middle ones pass through the diffusion so that
    // they can be added at the same point of a round as in encryption; for 12 rounds dec[1] comes
    // from enc[11], while the two end keys are copied unchanged.
    for (int i = 1; i < n; ++i) diffuse(k->enc[n - i], k->dec[i]);
    std::memcpy(k->dec[n], k->enc[0], 16);
    // w[0] and kr together hold the raw key, so the stack copies are wiped before returning.
    secure_wipe(w, sizeof w);
    secure_wipe(kr, sizeof kr);
}

}  // namespace

// Returns 0 on success, -5 for a null argument, -1 for an unsupported length and -4 when
// allocation fails. The length is in bytes only. After -1 or -4 *handle is null; a record it
// pointed to before is overwritten, not freed.
int aria_set_key(aria_key** handle, const uint8_t* key, int length) {
    if (!handle || !key) return -5;
    *handle = nullptr;
    if (length != 16 && length != 24 && length != 32) return -1;
    auto* k = static_cast<aria_key*>(secure_alloc_zeroed(sizeof(aria_key)));
    if (!k) return -4;
    buildSchedule(k, key, length);
    *handle = k;
    return 0;
}

void aria_encrypt_block(const aria_key* record, const uint8_t* in, uint8_t* out) {
    crypt(record, record->enc, in, out);
}

void aria_decrypt_block(const aria_key* record, const uint8_t* in, uint8_t* out) {
    crypt(record, record->dec, in, out);
}

// Also clears the caller's pointer, so the freed record cannot be reached through it; other copies
// of the pointer become invalid.
void aria_release(aria_key** handle) {
    if (!handle) return;
    secure_free(*handle);
    *handle = nullptr;
}
