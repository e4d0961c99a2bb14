#pragma once

#include <cstddef>
#include <cstdint>

// One direction of an AES key schedule. Round-key word i holds the FIPS 197
// bytes of w[i] in their listed order (a little-endian reading of them), so
// round key r is the 16 bytes at roundKeys + 4r, ready for the AES-NI
// instructions. The decryption half holds the equivalent inverse cipher's keys
// (InvMixColumns applied to rounds 1 to Nr-1) in forward order.
struct aes_key_half {
    uint32_t roundKeys[60];
    uint8_t info[4];  // info[0] = 16 * rounds: 160, 192 or 224
};

struct aes_key {
    aes_key_half enc;
    aes_key_half dec;
};

// length: 16, 24 or 32 bytes, or 128, 192 or 256 bits. 1 on success, 0 otherwise.
int aes_set_key(const uint8_t* key, aes_key* record, int length);
// 0 on success; 1 when the half holds no valid round count.
int aes_encrypt_block(const uint8_t* in, uint8_t* out, const aes_key_half* enc);
int aes_decrypt_block(const uint8_t* in, uint8_t* out, const aes_key_half* dec);
// Independent blocks (ECB) with the fastest code the processor allows.
int aes_encrypt_blocks(const aes_key_half* enc, const uint8_t* in, uint8_t* out, size_t blocks);
int aes_decrypt_blocks(const aes_key_half* dec, const uint8_t* in, uint8_t* out, size_t blocks);
// CBC over whole blocks from a 16-byte IV (in and out may be the same buffer),
// with the fastest code the processor allows. 0 on success; 1 when the half
// holds no valid round count.
int aes_cbc_encrypt(const aes_key_half* enc, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
int aes_cbc_decrypt(const aes_key_half* dec, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
// 10, 12 or 14, or 0 for a half without a valid round count.
int aes_rounds(const aes_key_half* half);

// The two implementations behind the calls above, for modes that pick their own
// path and for tests. The AES-NI ones may only run when aes_hw_available().
bool aes_hw_available() noexcept;
void aes_portable_encrypt_blocks(const aes_key_half* enc, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_portable_decrypt_blocks(const aes_key_half* dec, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_ni_encrypt_blocks(const aes_key_half* enc, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_ni_decrypt_blocks(const aes_key_half* dec, int rounds, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_portable_cbc_encrypt(const aes_key_half* enc, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t blocks);
void aes_portable_cbc_decrypt(const aes_key_half* dec, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                              size_t blocks);
void aes_ni_cbc_encrypt(const aes_key_half* enc, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        size_t blocks);
void aes_ni_cbc_decrypt(const aes_key_half* dec, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        size_t blocks);
