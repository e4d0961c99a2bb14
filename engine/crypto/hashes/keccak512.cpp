/*
 * Runs the Keccak permutation over 25 lanes of 64 bits and builds a 64-byte digest on it.
 * Absorbing XORs 72-byte blocks into the first lanes and permutes after each; squeezing just
 * copies lanes out. No partial block is kept between calls, so splitting one message over several
 * absorb calls generally changes the digest. The state must be initialised before the first
 * absorb.
 */
#include "engine/crypto/hashes/keccak512.h"

#include <bit>
#include <cstring>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"

namespace {

constexpr uint64_t kRoundConstant[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
// Rho offsets and the pi walk, in the order the walk visits the lanes.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

void keccak_round(uint64_t a[25], uint64_t roundConstant) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
        const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
        for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // Rho and pi in place: each lane is saved before it is overwritten, then rotated into the next
    // slot. Lane 1 goes to slot 10 rotated by 1, and the walk closes with lane 6 going to slot 1
    // rotated by 44. Lane 0 is not on the walk.
    uint64_t carried = a[1];
    for (int i = 0; i < 24; ++i) {
        const uint64_t next = a[kPi[i]];
        a[kPi[i]] = std::rotl(carried, kRho[i]);
        carried = next;
    }
    for (int y = 0; y < 25; y += 5) {
        // The row is copied first because each result needs the old values of its two right-hand
        // neighbours.
        for (int x = 0; x < 5; ++x) c[x] = a[y + x];
        for (int x = 0; x < 5; ++x) a[y + x] = c[x] ^ (~c[(x + 1) % 5] & c[(x + 2) % 5]);
    }
    a[0] ^= roundConstant;
}

void absorbBlock(keccak512_state* state, const uint8_t* block) {
    for (size_t i = 0; i < keccak512_rate / 8; ++i) state->lanes[i] ^= load_le64(block + 8 * i);
    keccak_f1600(state->lanes);
}

}  // namespace

void keccak_f1600(uint64_t lanes[25]) {
    for (uint64_t rc : kRoundConstant) keccak_round(lanes, rc);
}

int keccak512_init(keccak512_state* state) {
    std::memset(state->lanes, 0, sizeof state->lanes);
    return 0;
}

int keccak512_absorb_message(keccak512_state* state, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // 144 bytes take two permutations and no padding, while 145 bytes take three, the last on a
    // padded block.
    if (length && length % keccak512_rate == 0) {
        for (; length; length -= keccak512_rate, bytes += keccak512_rate) absorbBlock(state, bytes);
        return 0;
    }
    for (; length >= keccak512_rate; length -= keccak512_rate, bytes += keccak512_rate) absorbBlock(state, bytes);
    // The padded last block may hold key material: built in place and wiped.
    uint8_t last[keccak512_rate] = {};
    if (length) std::memcpy(last, bytes, length);
    // XOR rather than assignment matters at length 71, where both padding marks share the last
    // byte and make 0x81.
    last[length] ^= 0x01;
    last[keccak512_rate - 1] ^= 0x80;
    absorbBlock(state, last);
    secure_wipe(last, sizeof last);
    return 0;
}

int keccak512_squeeze(const keccak512_state* state, uint8_t* digest) {
    // Eight lanes fit within the nine of the rate, so no further permutation is needed.
    for (int i = 0; i < 8; ++i) store_le64(digest + 8 * i, state->lanes[i]);
    return 0;
}
