/*
 * Implements Skein-512 by running the Threefish block cipher in a chaining mode, where each
 * block's cipher output XORed with its plaintext becomes the next key. Init chains a configuration
 * block, update the message and final the last message block and then an output block. The stages
 * share the chain, while startTweak resets position, type and flags between them. Update holds
 * back the latest 1 to 64 bytes, because the last block has to be processed with the final flag
 * set.
 */
#include "engine/crypto/hashes/skein512.h"

#include <bit>
#include <cstring>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"

namespace {

// The flags and the type share the high tweak word: the type fills bits 56 to 61, first is bit 62
// and final is bit 63. The largest type used, 63, just fits below the flags.
constexpr uint64_t kFirst = uint64_t{1} << 62;
constexpr uint64_t kFinal = uint64_t{1} << 63;
constexpr uint64_t typeBits(uint64_t type) { return type << 56; }
constexpr uint64_t kTypeConfig = 4, kTypeMessage = 48, kTypeOutput = 63;
constexpr uint64_t kKeyScheduleParity = 0x1bd11bdaa9fc1a22;

// One row per round, repeating after eight rounds; column j belongs to word pair j of kPairs.
constexpr int kRotation[8][4] = {{46, 36, 19, 37}, {33, 27, 14, 42}, {17, 49, 36, 39}, {44, 9, 54, 56},
                                 {39, 30, 34, 24}, {13, 50, 10, 17}, {25, 29, 39, 43}, {8, 35, 56, 22}};
// Word pairs of each of the four rounds between subkey additions (the
// permutation applied by naming instead of moving words).
constexpr int kPairs[4][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {2, 1, 4, 7, 6, 5, 0, 3}, {4, 1, 6, 3, 0, 5, 2, 7}, {6, 1, 0, 7, 2, 5, 4, 3}};

inline void mixRound(uint64_t x[8], const int pairs[8], const int rotation[4]) {
    for (int j = 0; j < 4; ++j) {
        uint64_t& a = x[pairs[2 * j]];
        uint64_t& b = x[pairs[2 * j + 1]];
        // The order matters: b is XORed with the sum just stored in a. The four pairs share no
        // word, so they could run in any order.
        a += b;
        b = std::rotl(b, rotation[j]) ^ a;
    }
}

// The subkey slides through nine key words and three tweak words. Adding s keeps the subkeys
// distinct: for s = 0, 9 and 18 both indexes come out the same.
inline void addSubkey(uint64_t x[8], const uint64_t key[9], const uint64_t tweak[3], int s) {
    for (int i = 0; i < 8; ++i) x[i] += key[(s + i) % 9];
    x[5] += tweak[s % 3];
    x[6] += tweak[(s + 1) % 3];
    x[7] += static_cast<uint64_t>(s);
}

void threefish512_encrypt(const uint64_t chain[8], const uint64_t tweakWords[2], const uint64_t plain[8],
                          uint64_t out[8]) {
    uint64_t key[9], tweak[3];
    key[8] = kKeyScheduleParity;
    for (int i = 0; i < 8; ++i) {
        key[i] = chain[i];
        // The ninth key word ends as the parity constant XORed with all eight chain words.
        key[8] ^= chain[i];
    }
    tweak[0] = tweakWords[0];
    tweak[1] = tweakWords[1];
    tweak[2] = tweak[0] ^ tweak[1];
    for (int i = 0; i < 8; ++i) out[i] = plain[i];
    addSubkey(out, key, tweak, 0);
    for (int s = 1; s <= 18; ++s) {
        const int half = (s - 1) & 1;  // rotation rows 0-3, then 4-7
        // Four rounds bring the word permutation back to its start, so addSubkey can use plain
        // indexes. Eighteen passes make 72 rounds with 19 subkeys, the first added before any
        // round.
        for (int r = 0; r < 4; ++r) mixRound(out, kPairs[r], kRotation[4 * half + r]);
        addSubkey(out, key, tweak, s);
    }
    secure_wipe(key, sizeof key);
}

void processBlock(skein512_state* state, const uint8_t* block, uint64_t byteCountAdd) {
    uint64_t plain[8], cipher[8];
    for (int i = 0; i < 8; ++i) plain[i] = load_le64(block + 8 * i);
    // The position is advanced before encrypting, so the tweak counts the bytes up to and
    // including this block.
    state->tweak[0] += byteCountAdd;
    threefish512_encrypt(state->chain, state->tweak, plain, cipher);
    for (int i = 0; i < 8; ++i) state->chain[i] = cipher[i] ^ plain[i];
    // Only the first block of a stage may carry this flag; the final flag is left for the caller
    // to manage.
    state->tweak[1] &= ~kFirst;
    secure_wipe(plain, sizeof plain);
    secure_wipe(cipher, sizeof cipher);
}

// The chain is deliberately untouched here, since it carries one stage's result into the next.
void startTweak(skein512_state* state, uint64_t type) {
    state->tweak[0] = 0;
    state->tweak[1] = kFirst | typeBits(type);
    state->bufferBytes = 0;
}

}  // namespace

void threefish512_ubi_blocks(skein512_state* state, const uint8_t* blocks, size_t blockCount, uint64_t byteCountAdd) {
    for (; blockCount; --blockCount, blocks += 64) processBlock(state, blocks, byteCountAdd);
}

int skein512_init(skein512_state* state) {
    std::memset(state, 0, sizeof *state);
    state->outputBits = 512;
    // The chaining value is the UBI of the configuration block: schema "SHA3",
    // version 1, the output length, no tree.
    uint8_t config[64] = {};
    store_le64(config, 0x0000000133414853);
    store_le64(config + 8, state->outputBits);
    startTweak(state, kTypeConfig);
    state->tweak[1] |= kFinal;
    // The configuration counts as 32 bytes; the zeros that fill the block are not counted.
    processBlock(state, config, 32);
    startTweak(state, kTypeMessage);
    return 0;
}

int skein512_update(skein512_state* state, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A full buffer goes out only when more bytes follow: the last block must
    // reach final with the final flag.
    if (length > 64 - state->bufferBytes) {
        if (state->bufferBytes) {
            const size_t take = 64 - state->bufferBytes;
            std::memcpy(state->buffer + state->bufferBytes, bytes, take);
            bytes += take;
            length -= static_cast<uint32_t>(take);
            threefish512_ubi_blocks(state, state->buffer, 1, 64);
            state->bufferBytes = 0;
        }
        if (length > 64) {
            // Subtracting one keeps 1 to 64 bytes back: 128 bytes give one block and leave 64, 130
            // give two and leave 2.
            const size_t blocks = (length - 1) / 64;
            threefish512_ubi_blocks(state, bytes, blocks, 64);
            bytes += blocks * 64;
            length -= static_cast<uint32_t>(blocks * 64);
        }
    }
    if (length) std::memcpy(state->buffer + state->bufferBytes, bytes, length);
    state->bufferBytes += length;
    return 0;
}

int skein512_final(skein512_state* state, uint8_t* digest) {
    state->tweak[1] |= kFinal;
    std::memset(state->buffer + state->bufferBytes, 0, 64 - state->bufferBytes);
    // Only real message bytes are added to the position, not the zero padding. An empty message
    // still processes one zero block, counted as 0 bytes. This must come before startTweak, which
    // clears bufferBytes.
    threefish512_ubi_blocks(state, state->buffer, 1, state->bufferBytes);
    // Output stage: UBI of the 8-byte counter 0.
    uint8_t counter[64] = {};
    startTweak(state, kTypeOutput);
    state->tweak[1] |= kFinal;
    processBlock(state, counter, 8);
    for (int i = 0; i < 8; ++i) store_le64(digest + 8 * i, state->chain[i]);
    return 0;
}
