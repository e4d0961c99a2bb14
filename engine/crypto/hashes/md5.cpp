/*
 * Computes MD5 over a message fed in pieces of any size. Updates pass through the shared block
 * buffer, which hands whole 64-byte blocks to the transform; final pads, compresses the rest and
 * writes the four chaining words in little-endian order. The calls must run init, updates, final,
 * and a finished state needs init again before a new message, because padding has been mixed into
 * its chaining words.
 */
#include "engine/crypto/hashes/md5.h"

#include <bit>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/block_buffer.h"

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Row is the round (i / 16), column the step within a group of four; step 17 rotates by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void md5_transform(uint32_t h[4], const uint8_t* blocks, size_t blockCount) {
    uint32_t x[16];  // message words, wiped below
    for (; blockCount; --blockCount, blocks += 64) {
        for (int i = 0; i < 16; ++i) x[i] = load_le32(blocks + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            switch (i / 16) {
                case 0:
                    f = (b & c) | (~b & d);
                    g = i;
                    break;
                case 1:
                    f = (d & b) | (~d & c);
                    // Each round reads all sixteen words once in its own order: step 16 takes word
                    // 1, step 17 word 6, step 32 word 5 and step 48 word 0.
                    g = (5 * i + 1) % 16;
                    break;
                case 2:
                    f = b ^ c ^ d;
                    g = (3 * i + 5) % 16;
                    break;
                default:
                    f = c ^ (b | ~d);
                    g = (7 * i) % 16;
                    break;
            }
            // Computed before the shuffle below, since it needs the old a and b.
            uint32_t next = b + std::rotl(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        // Adding the block's result to the previous chaining value links the blocks, so they must
        // be processed in message order.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    secure_wipe(x, sizeof x);
}

int md5_init(md5_state* state) {
    state->h[0] = 0x67452301;
    state->h[1] = 0xefcdab89;
    state->h[2] = 0x98badcfe;
    state->h[3] = 0x10325476;
    state->count = 0;
    return 0;
}

int md5_update(md5_state* state, const void* data, uint32_t length) {
    block_buffer_update<64>(state->buffer, state->count, static_cast<const uint8_t*>(data), length,
                            [state](const uint8_t* b, size_t n) { md5_transform(state->h, b, n); });
    return 0;
}

int md5_final(md5_state* state, uint8_t* digest) {
    // The length is taken modulo 2^64 bits, as MD5 defines it. Padding bytes do not go through
    // update, so count still holds the message length alone.
    const uint64_t bits = state->count << 3;
    block_buffer_pad<64, 8>(
        state->buffer, state->count, [state](const uint8_t* b, size_t n) { md5_transform(state->h, b, n); },
        [bits](uint8_t* p) { store_le64(p, bits); });
    for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state->h[i]);
    return 0;
}
