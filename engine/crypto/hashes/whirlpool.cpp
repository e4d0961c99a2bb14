/*
 * Computes the Whirlpool hash from lookup tables built at compile time. Added bytes collect in a
 * 64-byte buffer, and each full buffer goes through whirlpool_transform, which runs a ten-round
 * cipher keyed by the current hash and folds the result back into it. A 256-bit bit counter is
 * kept alongside and ends up in the last block. Init must come first and again before a new
 * message, as final resets the buffer position but not the hash or the counter.
 */
#include "engine/crypto/hashes/whirlpool.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"

namespace {

// The S-box from the E and R mini-boxes, and C0 = S(x) times the row
// (1, 1, 4, 1, 8, 5, 2, 9) over GF(2^8) mod x^8 + x^4 + x^3 + x^2 + 1; the
// other seven tables are byte rotations of C0.
struct Tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint64_t, 256> c0{};
    // Indexed by round number from 1 to 10; entry 0 stays zero.
    std::array<uint64_t, 11> roundConstant{};
};

// Shift-and-XOR multiplication, reducing whenever a passes eight bits. For 0x80 times 2, a becomes
// 0x100, is reduced to 0x1d, and that is the product.
constexpr uint8_t gfTimes(uint8_t x, uint8_t factor) {
    unsigned product = 0, a = x;
    for (; factor; factor >>= 1) {
        if (factor & 1) product ^= a;
        a <<= 1;
        if (a & 0x100) a ^= 0x11d;
    }
    return static_cast<uint8_t>(product);
}

constexpr Tables makeTables() {
    constexpr uint8_t e[16] = {0x1, 0xb, 0x9, 0xc, 0xd, 0x6, 0xf, 0x3, 0xe, 0x8, 0x7, 0x4, 0xa, 0x2, 0x5, 0x0};
    constexpr uint8_t r[16] = {0x7, 0xc, 0xb, 0xd, 0xe, 0x4, 0x9, 0xf, 0x6, 0x3, 0x8, 0xa, 0x2, 0x5, 0x1, 0x0};
    uint8_t eInverse[16] = {};
    for (uint8_t i = 0; i < 16; ++i) eInverse[e[i]] = i;
    constexpr uint8_t row[8] = {1, 1, 4, 1, 8, 5, 2, 9};
    Tables t;
    for (unsigned x = 0; x < 256; ++x) {
        // For x = 0: left is 1, right is 15, mixed is r[14] = 1, and the entry is e[0] = 1 above
        // eInverse[14] = 8, giving 0x18.
        uint8_t left = e[x >> 4], right = eInverse[x & 0xf];
        uint8_t mixed = r[left ^ right];
        t.sbox[x] = static_cast<uint8_t>((e[left ^ mixed] << 4) | eInverse[right ^ mixed]);
        uint64_t word = 0;
        // The first factor of the row ends in the most significant byte, which is where
        // roundFunction expects it.
        for (uint8_t factor : row) word = (word << 8) | gfTimes(t.sbox[x], factor);
        t.c0[x] = word;
    }
    for (int round = 1; round <= 10; ++round) {
        uint64_t word = 0;
        // Each constant packs eight consecutive S-box entries: 0 to 7 for round 1, up to 72 to 79
        // for round 10.
        for (int j = 0; j < 8; ++j) word = (word << 8) | t.sbox[8 * (round - 1) + j];
        t.roundConstant[round] = word;
    }
    return t;
}

constexpr Tables kTables = makeTables();

// One round function: out[i] = XOR over k of C_k[byte k of in[i - k]], byte 0
// being the most significant.
inline void roundFunction(const uint64_t in[8], uint64_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) {
            // The mask wraps negative indexes: i = 0 with k = 1 reads word 7. Rotating c0 by k
            // bytes yields table C_k without storing it.
            const uint8_t byte = static_cast<uint8_t>(in[(i - k) & 7] >> (56 - 8 * k));
            v ^= std::rotr(kTables.c0[byte], 8 * k);
        }
        out[i] = v;
    }
}

}  // namespace

void whirlpool_transform(whirlpool_state* state) {
    uint64_t block[8], key[8], cipher[8], next[8];
    for (int i = 0; i < 8; ++i) {
        block[i] = load_be64(state->buffer + 8 * i);
        key[i] = state->hash[i];
        cipher[i] = block[i] ^ key[i];
    }
    for (int round = 1; round <= 10; ++round) {
        // The key is advanced first, because the cipher state is then XORed with this round's new
        // key. The same round function serves both, with the constant entering only word 0 of the
        // key.
        roundFunction(key, next);
        next[0] ^= kTables.roundConstant[round];
        std::memcpy(key, next, sizeof key);
        roundFunction(cipher, next);
        for (int i = 0; i < 8; ++i) cipher[i] = next[i] ^ key[i];
    }
    // The old hash, the cipher output and the message block are XORed together, so block has to
    // survive the rounds unchanged.
    for (int i = 0; i < 8; ++i) state->hash[i] ^= cipher[i] ^ block[i];
    secure_wipe(block, sizeof block);
    secure_wipe(key, sizeof key);
    secure_wipe(cipher, sizeof cipher);
    secure_wipe(next, sizeof next);
}

int whirlpool_init(whirlpool_state* state) {
    std::memset(state, 0, sizeof *state);
    return 0;
}

int whirlpool_add_bits(whirlpool_state* state, const void* data, uint32_t byteCount) {
    // Add the bit count to the 256-bit big-endian length, carrying upwards.
    uint64_t carry = uint64_t{byteCount} << 3;
    // Works from the last byte upwards and stops once nothing is left to carry. From zero, 100
    // bytes are 800 bits or 0x320: byte 31 becomes 0x20 and byte 30 becomes 3.
    for (int i = 31; i >= 0 && carry; --i) {
        carry += state->bitLength[i];
        state->bitLength[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (byteCount) {
        // A full buffer is processed at once, so bufferPos is below 64 here and take is at least
        // 1.
        uint32_t take = 64 - static_cast<uint32_t>(state->bufferPos);
        if (take > byteCount) take = byteCount;
        std::memcpy(state->buffer + state->bufferPos, bytes, take);
        state->bufferPos += static_cast<int32_t>(take);
        bytes += take;
        byteCount -= take;
        if (state->bufferPos == 64) {
            whirlpool_transform(state);
            state->bufferPos = 0;
        }
    }
    state->bufferBits = state->bufferPos * 8;
    return 0;
}

int whirlpool_final(whirlpool_state* state, uint8_t* digest) {
    // The marker bit always has room, since add_bits never leaves the buffer full.
    state->buffer[state->bufferPos++] = 0x80;
    // The length needs the last 32 bytes. A 31-byte tail plus the marker just fits; a 32-byte tail
    // spills into an additional block.
    if (state->bufferPos > 32) {
        std::memset(state->buffer + state->bufferPos, 0, static_cast<size_t>(64 - state->bufferPos));
        whirlpool_transform(state);
        state->bufferPos = 0;
    }
    std::memset(state->buffer + state->bufferPos, 0, static_cast<size_t>(32 - state->bufferPos));
    std::memcpy(state->buffer + 32, state->bitLength, 32);
    whirlpool_transform(state);
    for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, state->hash[i]);
    state->bufferPos = 0;
    state->bufferBits = 0;
    return 0;
}
