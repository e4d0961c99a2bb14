/*
 * Builds the shared CBC kernels in the SSE encoding and forwards to their round-count dispatchers;
 * the unnamed namespace keeps these copies from clashing at link time with ones built from the
 * same body for another encoding.
 */
#include "engine/crypto/ciphers/block128/aes_cbc_ni.h"

#include <immintrin.h>

// The SSE encoding, for every processor with AES-NI.
#define AES_CBC_TARGET __attribute__((target("aes,sse4.1")))

namespace {
#include "engine/crypto/ciphers/block128/aes_cbc_ni_body.h"
}  // namespace

// Any rounds value other than 10 or 12 runs the 14-round kernel.
void aes_ni_cbc_encrypt(const aes_key_half* enc, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        size_t blocks) {
    cbcEncryptByRounds(enc, rounds, iv, in, out, blocks);
}

void aes_ni_cbc_decrypt(const aes_key_half* dec, int rounds, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        size_t blocks) {
    cbcDecryptByRounds(dec, rounds, iv, in, out, blocks);
}

void aes_ni_cbc_sectors(const aes_key_half* half, int rounds, const uint8_t* ivs, const uint8_t* whitening,
                        const uint8_t* in, uint8_t* out, size_t sectors, bool encrypt) {
    cbcSectorsByRounds(half, rounds, ivs, whitening, in, out, sectors, encrypt);
}
