/*
 * Expands AES keys into an encryption and a decryption half and runs ECB and CBC over whole
 * blocks. aes_set_key must come first: it fills both halves and stores the round count in info[0],
 * which the calls that return a status read back and check before they touch out. Those calls then
 * choose between the AES-NI code and the portable table code by asking the processor. Both paths
 * read the same schedule layout, so one key record serves either. The portable code works on four
 * 32-bit columns and gets its tables at compile time.
 */
#include "engine/crypto/ciphers/block128/aes_core.h"

#include <array>
#include <cstring>

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/block128/aes_cbc_ni.h"
#include "engine/crypto/ciphers/block128/aes_sbox.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

using Table = std::array<uint32_t, 256>;

// Round tables fold SubBytes (or InvSubBytes) with MixColumns (or
// InvMixColumns); table j serves row j of a column held as a little-endian word.
struct AesTables {
    Table enc[4];
    Table dec[4];
    Table encLast[4];
    Table decLast[4];
};

// Row 0 goes into the low byte, which is where load_le32 puts the first byte of a column.
constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

// Works out one table entry per byte value and rotates it for the other three rows, which is
// enough because each column of the MixColumns matrix is the previous one moved down a row. For x
// = 0 the S-box gives 0x63, so enc[0][0] is 0xa56363c6 and enc[1][0] is 0x6363c6a5.
constexpr AesTables makeTables() {
    AesTables t{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = kAesSboxes.fwd[x];
        const uint8_t v = kAesSboxes.inv[x];
        const uint32_t e = column(gf256_mul(s, 2), s, s, gf256_mul(s, 3));
        const uint32_t d = column(gf256_mul(v, 14), gf256_mul(v, 9), gf256_mul(v, 13), gf256_mul(v, 11));
        for (int j = 0; j < 4; ++j) {
            t.enc[j][x] = rotl32(e, 8 * j);
            t.dec[j][x] = rotl32(d, 8 * j);
            // The last round has no MixColumns, so these entries hold just the substituted byte,
            // already shifted to its row.
            t.encLast[j][x] = uint32_t(s) << (8 * j);
            t.decLast[j][x] = uint32_t(v) << (8 * j);
        }
    }
    return t;
}

constexpr AesTables kTables = makeTables();

constexpr uint32_t byteOf(uint32_t w, int j) { return (w >> (8 * j)) & 0xff; }

// Each encLast table fills a different byte, so the four lookups merge without overlapping.
uint32_t subWord(uint32_t w) {
    return kTables.encLast[0][byteOf(w, 0)] | kTables.encLast[1][byteOf(w, 1)] | kTables.encLast[2][byteOf(w, 2)] |
           kTables.encLast[3][byteOf(w, 3)];
}

uint32_t invMixColumn(uint32_t w) {
    // The decryption tables include InvSubBytes; feeding them S-box outputs cancels it.
    return kTables.dec[0][kAesSboxes.fwd[byteOf(w, 0)]] ^ kTables.dec[1][kAesSboxes.fwd[byteOf(w, 1)]] ^
           kTables.dec[2][kAesSboxes.fwd[byteOf(w, 2)]] ^ kTables.dec[3][kAesSboxes.fwd[byteOf(w, 3)]];
}

// Nk is the key length in 32-bit words: 4, 6 or 8. Writes 44, 52 or 60 words to w and leaves any
// words after those to the caller.
template <int Nk>
void expandKey(const uint8_t* key, uint32_t* w) {
    constexpr int rounds = Nk + 6;
    constexpr int total = 4 * (rounds + 1);
    for (int i = 0; i < Nk; ++i) w[i] = load_le32(key + 4 * i);
    uint32_t rcon = 1;
    for (int i = Nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % Nk == 0) {
            // The words are little-endian, so a right rotation by 8 moves the first byte to the
            // end, as RotWord does, and rcon lands on the first byte.
            temp = subWord(rotr32(temp, 8)) ^ rcon;
            // Doubling is done in the AES field, not as an integer: after 0x80 comes 0x1b, then
            // 0x36, which the 128-bit schedule reaches in its last two steps.
            rcon = gf256_mul(uint8_t(rcon), 2);
        } else if (Nk > 6 && i % Nk == 4) {
            // Only 256-bit keys come here, at i = 12, 20 and so on up to 52; this extra
            // substitution has no rotation and no rcon.
            temp = subWord(temp);
        }
        w[i] = w[i - Nk] ^ temp;
    }
}

// Encrypts one block. ShiftRows is folded into the choice of columns: row j of a new column comes
// from the old column j places further on, so t0 reads s0, s1, s2, s3 and t1 starts from s1. All
// input is loaded before the first store, so in and out may be the same block.
template <int Rounds>
void encryptOne(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    const auto& T = kTables.enc;
    uint32_t s0 = load_le32(in) ^ rk[0], s1 = load_le32(in + 4) ^ rk[1];
    uint32_t s2 = load_le32(in + 8) ^ rk[2], s3 = load_le32(in + 12) ^ rk[3];
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
        const uint32_t* k = rk + 4 * r;
        const uint32_t t0 =
            T[0][byteOf(s0, 0)] ^ T[1][byteOf(s1, 1)] ^ T[2][byteOf(s2, 2)] ^ T[3][byteOf(s3, 3)] ^ k[0];
        const uint32_t t1 =
            T[0][byteOf(s1, 0)] ^ T[1][byteOf(s2, 1)] ^ T[2][byteOf(s3, 2)] ^ T[3][byteOf(s0, 3)] ^ k[1];
        const uint32_t t2 =
            T[0][byteOf(s2, 0)] ^ T[1][byteOf(s3, 1)] ^ T[2][byteOf(s0, 2)] ^ T[3][byteOf(s1, 3)] ^ k[2];
        const uint32_t t3 =
            T[0][byteOf(s3, 0)] ^ T[1][byteOf(s0, 1)] ^ T[2][byteOf(s1, 2)] ^ T[3][byteOf(s2, 3)] ^ k[3];
        // Every new column reads all four old ones, so the state is replaced only once t0 to t3
        // are complete.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const auto& L = kTables.encLast;
    const uint32_t* k = rk + 4 * Rounds;
    store_le32(out, L[0][byteOf(s0, 0)] ^ L[1][byteOf(s1, 1)] ^ L[2][byteOf(s2, 2)] ^ L[3][byteOf(s3, 3)] ^ k[0]);
    store_le32(out + 4, L[0][byteOf(s1, 0)] ^ L[1][byteOf(s2, 1)] ^ L[2][byteOf(s3, 2)] ^ L[3][byteOf(s0, 3)] ^ k[1]);
    store_le32(out + 8, L[0][byteOf(s2, 0)] ^ L[1][byteOf(s3, 1)] ^ L[2][byteOf(s0, 2)] ^ L[3][byteOf(s1, 3)] ^ k[2]);
    store_le32(out + 12, L[0][byteOf(s3, 0)] ^ L[1][byteOf(s0, 1)] ^ L[2][byteOf(s1, 2)] ^ L[3][byteOf(s2, 3)] ^ k[3]);
}

// Decrypts one block with the equivalent inverse cipher, walking the round keys from the last down
// to rk[0]. Rows now come from columns further back, so t0 reads s0, s3, s2, s1. The dec tables
// apply InvMixColumns before the key is XORed in, so rk has to be the decryption half, whose
// middle keys went through the same transform.
template <int Rounds>
void decryptOne(const uint32_t* rk, const uint8_t* in, uint8_t* out) {
    const auto& T = kTables.dec;
    const uint32_t* k = rk + 4 * Rounds;
    uint32_t s0 = load_le32(in) ^ k[0], s1 = load_le32(in + 4) ^ k[1];
    uint32_t s2 = load_le32(in + 8) ^ k[2], s3 = load_le32(in + 12) ^ k[3];
#pragma GCC unroll 14
    for (int r = Rounds - 1; r > 0; --r) {
        k = rk + 4 * r;
        const uint32_t t0 =
            T[0][byteOf(s0, 0)] ^ T[1][byteOf(s3, 1)] ^ T[2][byteOf(s2, 2)] ^ T[3][byteOf(s1, 3)] ^ k[0];
        const uint32_t t1 =
            T[0][byteOf(s1, 0)] ^ T[1][byteOf(s0, 1)] ^ T[2][byteOf(s3, 2)] ^ T[3][byteOf(s2, 3)] ^ k[1];
        const uint32_t t2 =
            T[0][byteOf(s2, 0)] ^ T[1][byteOf(s1, 1)] ^ T[2][byteOf(s0, 2)] ^ T[3][byteOf(s3, 3)] ^ k[2];
        const uint32_t t3 =
            T[0][byteOf(s3, 0)] ^ T[1][byteOf(s2, 1)] ^ T[2][byteOf(s1, 2)] ^ T[3][byteOf(s0, 3)] ^ k[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const auto& L = kTables.decLast;
    store_le32(out, L[0][byteOf(s0, 0)] ^ L[1][byteOf(s3, 1)] ^ L[2][byteOf(s2, 2)] ^ L[3][byteOf(s1, 3)] ^ rk[0]);
    store_le32(out + 4, L[0][byteOf(s1, 0)] ^ L[1][byteOf(s0, 1)] ^ L[2][byteOf(s3, 2)] ^ L[3][byteOf(s2, 3)] ^ rk[1]);
    store_le32(out + 8, L[0][byteOf(s2, 0)] ^ L[1][byteOf(s1, 1)] ^ L[2][byteOf(s0, 2)] ^ L[3][byteOf(s3, 3)] ^ rk[2]);
    store_le32(out + 12, L[0][byteOf(s3, 0)] ^ L[1][byteOf(s2, 1)] ^ L[2][byteOf(s1, 2)] ^ L[3][byteOf(s0, 3)] ^ rk[3]);
}

// The round count is a template argument of each block function, which gives the round loops fixed
// bounds to unroll. The choice is made once per call, and any count other than 10 or 12 runs as
// 14, so callers validate it first. Zero blocks does nothing.
template <void (*One10)(const uint32_t*, const uint8_t*, uint8_t*),
          void (*One12)(const uint32_t*, const uint8_t*, uint8_t*),
          void (*One14)(const uint32_t*, const uint8_t*, uint8_t*)>
void runBlocks(const uint32_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
    auto one = rounds == 10 ? One10 : rounds == 12 ? One12 : One14;
    for (size_t i = 0; i < blocks; ++i) one(rk, in + 16 * i, out + 16 * i);
}

}  // namespace

int aes_set_key(const uint8_t* key, aes_key* record, int length) {
    // Bit lengths become byte lengths, 192 turning into 24; the two sets of values do not overlap,
    // so the unit is never ambiguous.
    if (length == 128 || length == 192 || length == 256) length /= 8;
    const int rounds = length == 16 ? 10 : length == 24 ? 12 : length == 32 ? 14 : 0;
    // An unsupported length leaves before anything is written, so the record keeps its previous
    // contents.
    if (rounds == 0) return 0;
    uint32_t* w = record->enc.roundKeys;
    if (length == 16) expandKey<4>(key, w);
    if (length == 24) expandKey<6>(key, w);
    if (length == 32) expandKey<8>(key, w);
    const int used = 4 * (rounds + 1);
    // A 128-bit key uses words 0 to 43; clearing 44 to 59 keeps words of an earlier, longer key
    // from staying in a reused record.
    for (int i = used; i < 60; ++i) w[i] = 0;
    uint32_t* d = record->dec.roundKeys;
    // Only the keys between the first and the last go through InvMixColumns, words 4 to 39 for ten
    // rounds. The outer two are XORed in where no column mixing takes place, so they are copied as
    // they are, along with the zero tail.
    for (int i = 0; i < 60; ++i) d[i] = (i >= 4 && i < 4 * rounds) ? invMixColumn(w[i]) : w[i];
    record->enc.info[0] = record->dec.info[0] = uint8_t(16 * rounds);
    record->enc.info[1] = record->enc.info[2] = record->enc.info[3] = 0;
    record->dec.info[1] = record->dec.info[2] = record->dec.info[3] = 0;
    return 1;
}

// Only the three exact values count as valid, so a zero-filled half yields 0 and the callers
// refuse it.
int aes_rounds(const aes_key_half* half) {
    switch (half->info[0]) {
        case 160:
            return 10;
        case 192:
            return 12;
        case 224:
            return 14;
        default:
            return 0;
    }
}

bool aes_hw_available() noexcept { return cpuHasAesNi(); }

void aes_portable_encrypt_blocks(const aes_key_half* enc, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
    runBlocks<encryptOne<10>, encryptOne<12>, encryptOne<14>>(enc->roundKeys, rounds, in, out, blocks);
}

void aes_portable_decrypt_blocks(const aes_key_half* dec, int rounds, const uint8_t* in, uint8_t* out, size_t blocks) {
    runBlocks<decryptOne<10>, decryptOne<12>, decryptOne<14>>(dec->roundKeys, rounds, in, out, blocks);
}

// Blocks are independent, so a long input may be split over several calls. When 1 is returned, out
// has not been written.
int aes_encrypt_blocks(const aes_key_half* enc, const uint8_t* in, uint8_t* out, size_t blocks) {
    const int rounds = aes_rounds(enc);
    if (rounds == 0) return 1;
    if (aes_hw_available())
        aes_ni_encrypt_blocks(enc, rounds, in, out, blocks);
    else
        aes_portable_encrypt_blocks(enc, rounds, in, out, blocks);
    return 0;
}

int aes_decrypt_blocks(const aes_key_half* dec, const uint8_t* in, uint8_t* out, size_t blocks) {
    const int rounds = aes_rounds(dec);
    if (rounds == 0) return 1;
    if (aes_hw_available())
        aes_ni_decrypt_blocks(dec, rounds, in, out, blocks);
    else
        aes_portable_decrypt_blocks(dec, rounds, in, out, blocks);
    return 0;
}

// v carries the chain: it starts as the IV and after each block holds the ciphertext just
// produced. The caller's iv is not updated, so continuing a message in another call means passing
// the last ciphertext block as the next IV.
void aes_portable_cbc_encrypt(const aes_key_half* enc, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t blocks) {
    uint8_t v[16];
    std::memcpy(v, iv, 16);
    for (size_t i = 0; i < blocks; ++i) {
        for (size_t j = 0; j < 16; ++j) v[j] ^= in[16 * i + j];
        // Encrypting v onto itself works because encryptOne loads the whole block before it
        // stores.
        aes_portable_encrypt_blocks(enc, rounds, v, v, 1);
        std::memcpy(out + 16 * i, v, 16);
    }
    secure_wipe(v, sizeof v);
}

void aes_portable_cbc_decrypt(const aes_key_half* dec, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t blocks) {
    uint8_t previous[16], cipher[16];
    std::memcpy(previous, iv, 16);
    for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(cipher, in + 16 * i, 16);  // in and out may be one buffer
        aes_portable_decrypt_blocks(dec, rounds, cipher, out + 16 * i, 1);
        // The XOR has to follow the block decryption, and it uses the ciphertext saved from the
        // round before, since that block of in may already be overwritten.
        for (size_t j = 0; j < 16; ++j) out[16 * i + j] ^= previous[j];
        std::memcpy(previous, cipher, 16);
    }
    secure_wipe(previous, sizeof previous);
    secure_wipe(cipher, sizeof cipher);
}

int aes_cbc_encrypt(const aes_key_half* enc, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
    const int rounds = aes_rounds(enc);
    if (rounds == 0) return 1;
    // AVX alone is not enough for this branch: the kernels also use the AES instructions, so both
    // checks must pass.
    if (aes_hw_available() && cpuHasAvx())
        aes_ni_avx_cbc_encrypt(enc, rounds, iv, in, out, blocks);
    else if (aes_hw_available())
        aes_ni_cbc_encrypt(enc, rounds, iv, in, out, blocks);
    else
        aes_portable_cbc_encrypt(enc, rounds, iv, in, out, blocks);
    return 0;
}

// dec must be the decryption half. Both halves carry the same info[0], so the round check cannot
// tell them apart, and the wrong half would still return 0 but give wrong output.
int aes_cbc_decrypt(const aes_key_half* dec, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
    const int rounds = aes_rounds(dec);
    if (rounds == 0) return 1;
    if (aes_hw_available() && cpuHasAvx())
        aes_ni_avx_cbc_decrypt(dec, rounds, iv, in, out, blocks);
    else if (aes_hw_available())
        aes_ni_cbc_decrypt(dec, rounds, iv, in, out, blocks);
    else
        aes_portable_cbc_decrypt(dec, rounds, iv, in, out, blocks);
    return 0;
}

// The key comes last here, while the multi-block calls take it first.
int aes_encrypt_block(const uint8_t* in, uint8_t* out, const aes_key_half* enc) {
    return aes_encrypt_blocks(enc, in, out, 1);
}

int aes_decrypt_block(const uint8_t* in, uint8_t* out, const aes_key_half* dec) {
    return aes_decrypt_blocks(dec, in, out, 1);
}
