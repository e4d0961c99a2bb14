#pragma once

#include <cstddef>
#include <cstdint>

// Subkeys are the big-endian 64-bit halves, in the order kw1-kw4, k1-k24,
// ke1-ke6; the decryption set holds the same keys reversed so that one round
// routine serves both directions.
struct camellia_key {
    int32_t longRounds;  // 0: the 18-round routine (128-bit keys); 1: the 24-round one
    uint64_t kl[2], kr[2], ka[2], kb[2];
    uint64_t enc[34];
    uint64_t dec[34];
    // The same subkeys (encryption, decryption) as the byte-sliced AES-NI
    // kernels take them: 16 bytes per subkey byte (camellia_filters.h).
    uint8_t sliced[2][34 * 8][16];
    // For the GFNI kernel, which XORs the subkeys in before its S-boxes: every
    // subkey byte repeated 16 times, in the same order.
    uint8_t repeated[2][34 * 8][16];
};

// The stored form: kw1, kw2, k1 and k2 (the subkeys with rotation 0) are zero.
// bits: 128, 192 or 256. 0 on success; 1 for another length (nothing
// allocated); 2 without a handle; 3 when memory runs out (handle left empty).
int camellia_set_key(camellia_key** handle, const uint8_t* key, int bits);
// Camellia exactly as RFC 3713 defines it, for interoperability checks.
int camellia_set_key_rfc3713(camellia_key** handle, const uint8_t* key, int bits);
void camellia_encrypt_block(const camellia_key* record, uint8_t* out, const uint8_t* in);
void camellia_decrypt_block(const camellia_key* record, uint8_t* out, const uint8_t* in);
// 0 after the record is wiped and freed and the handle emptied; 2 without a handle.
int camellia_release(camellia_key** handle);

// Independent blocks with the fastest code the processor allows. With tweaks
// (one 16-byte tweak per block) each block is out = E(in ^ t) ^ t, the XTS
// step; without, plain ECB. in and out may be the same buffer.
void camellia_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                           size_t blocks, bool decrypt);

// The implementations behind it, for tests. The GFNI one (32 blocks at a
// time) computes the S-boxes with GFNI's affine instructions; the VAES and
// AVX2 ones (32 blocks) and the AES-NI one (16 blocks in 128-bit registers)
// with the AES instructions. Each may only run when its _available() says so.
bool camellia_gfni_available() noexcept;
bool camellia_vaes_available() noexcept;
bool camellia_avx2_available() noexcept;
bool camellia_aesni_available() noexcept;
// Fewer blocks than these go through the portable code: a padded batch costs
// more (measured on Zen: a 32-block batch as much as about 20 blocks of the
// eight-way tables, a 16-block one about 10).
constexpr size_t kCamelliaWideFrom = 20;
constexpr size_t kCamelliaAesNiFrom = 10;
void camellia_portable_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                                    size_t blocks, bool decrypt);
void camellia_gfni_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                                size_t blocks, bool decrypt);
void camellia_vaes_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                                size_t blocks, bool decrypt);
void camellia_avx2_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                                size_t blocks, bool decrypt);
void camellia_aesni_crypt_blocks(const camellia_key* record, const uint8_t* tweaks, const uint8_t* in, uint8_t* out,
                                 size_t blocks, bool decrypt);
