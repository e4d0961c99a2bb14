/*
 * Expands a 32-byte key into 44 round-key words and runs 20-round RC6 on single 16-byte blocks.
 * rc6_set_key must fill the record before rc6_crypt_block reads it. Both directions use the same
 * words, encryption from the first up and decryption from the last down.
 */
#include "engine/crypto/ciphers/block128/rc6_core.h"

#include <array>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

constexpr int kRounds = 20;
constexpr int kWords = 2 * kRounds + 4;

constexpr std::array<uint32_t, kWords> makeInitial() {
    std::array<uint32_t, kWords> s{};
    s[0] = 0xB7E15163u;                                              // P32
    for (int i = 1; i < kWords; ++i) s[i] = s[i - 1] + 0x9E3779B9u;  // Q32
    return s;
}

constexpr std::array<uint32_t, kWords> kInitial = makeInitial();

void encrypt(const uint32_t* S, const uint8_t* in, uint8_t* out) {
    // All four words are loaded before any store, so in and out may be the same buffer.
    uint32_t A = load_le32(in), B = load_le32(in + 4), C = load_le32(in + 8), D = load_le32(in + 12);
    B += S[0];
    D += S[1];
    for (int i = 1; i <= kRounds; ++i) {
        const uint32_t t = rotl32(B * (2 * B + 1), 5);
        const uint32_t u = rotl32(D * (2 * D + 1), 5);
        // The data-dependent rotation counts use the low five bits: u = 35 rotates by 3.
        A = rotl32(A ^ t, u & 31) + S[2 * i];
        C = rotl32(C ^ u, t & 31) + S[2 * i + 1];
        const uint32_t a = A;
        A = B, B = C, C = D, D = a;
    }
    A += S[2 * kRounds + 2];
    C += S[2 * kRounds + 3];
    store_le32(out, A), store_le32(out + 4, B), store_le32(out + 8, C), store_le32(out + 12, D);
}

void decrypt(const uint32_t* S, const uint8_t* in, uint8_t* out) {
    uint32_t A = load_le32(in), B = load_le32(in + 4), C = load_le32(in + 8), D = load_le32(in + 12);
    C -= S[2 * kRounds + 3];
    A -= S[2 * kRounds + 2];
    for (int i = kRounds; i >= 1; --i) {
        const uint32_t d = D;
        // Undoing the word rotation first puts B and D back as they were when encryption derived t
        // and u, so both can be recomputed.
        D = C, C = B, B = A, A = d;
        const uint32_t u = rotl32(D * (2 * D + 1), 5);
        const uint32_t t = rotl32(B * (2 * B + 1), 5);
        C = rotr32(C - S[2 * i + 1], t & 31) ^ u;
        A = rotr32(A - S[2 * i], u & 31) ^ t;
    }
    D -= S[1];
    B -= S[0];
    store_le32(out, A), store_le32(out + 4, B), store_le32(out + 8, C), store_le32(out + 12, D);
}

}  // namespace

int rc6_set_key(const uint8_t* key, rc6_key* record) {
    constexpr int c = 8;
    uint32_t L[c];
    for (int i = 0; i < c; ++i) L[i] = load_le32(key + 4 * i);
    uint32_t* S = record->s;
    for (int i = 0; i < kWords; ++i) S[i] = kInitial[i];
    uint32_t A = 0, B = 0;
    // Three passes over S take 132 steps; j wraps every 8, so L gets 16 and a half passes.
    for (int step = 0, i = 0, j = 0; step < 3 * kWords; ++step) {
        A = S[i] = rotl32(S[i] + A + B, 3);
        B = L[j] = rotl32(L[j] + A + B, (A + B) & 31);
        i = (i + 1) % kWords;
        j = (j + 1) % c;
    }
    secure_wipe(L, sizeof L);
    return 1;
}

void rc6_crypt_block(const rc6_key* record, const uint8_t* in, uint8_t* out, int direction) {
    // Any direction other than 1 decrypts.
    if (direction == 1)
        encrypt(record->s, in, out);
    else
        decrypt(record->s, in, out);
}
