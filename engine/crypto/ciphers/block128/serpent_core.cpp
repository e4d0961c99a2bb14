/*
 * Expands a 32-byte key into 33 Serpent round keys and runs blocks through the cipher, singly or
 * in bulk. Key setup must come first, since both paths read the round keys from word 8 of the
 * record onward. Bulk calls hand whole groups to the widest chosen vector code, then pass the
 * remainder down through narrower widths to the single-block routine.
 */
#include "engine/crypto/ciphers/block128/serpent_core.h"

#include "engine/crypto/base/cpu_features.h"
#include "engine/crypto/ciphers/block128/serpent_lanes.h"
#include "engine/crypto/ciphers/cipher_words.h"

namespace {

using namespace serpent_lanes;

using BoxFn = void (*)(uint32_t*);
constexpr BoxFn kForward[8] = {sbox<0, uint32_t>, sbox<1, uint32_t>, sbox<2, uint32_t>, sbox<3, uint32_t>,
                               sbox<4, uint32_t>, sbox<5, uint32_t>, sbox<6, uint32_t>, sbox<7, uint32_t>};

// Four blocks in the 128-bit vectors every x86-64 processor has.
using Words4 = uint32_t __attribute__((vector_size(16)));

void cryptOne(const uint32_t* k, const uint8_t* in, uint8_t* out, const uint8_t* tweak, bool encrypt) {
    // Without a tweak t stays zero, so both XORs below leave the data unchanged.
    uint32_t x[1][4], t[4] = {};
    if (tweak)
        for (int i = 0; i < 4; ++i) t[i] = load_le32(tweak + 4 * i);
    for (int i = 0; i < 4; ++i) x[0][i] = load_le32(in + 4 * i) ^ t[i];
    if (encrypt)
        encryptWords(x, k);
    else
        decryptWords(x, k);
    // The input was read completely before this first store, so in and out may be the same buffer.
    for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, x[0][i] ^ t[i]);
}

}  // namespace

int serpent_set_key(const uint8_t* key, serpent_key* record) {
    uint32_t* w = record->words;
    for (int i = 0; i < 8; ++i) w[i] = load_le32(key + 4 * i);
    // w[8 + i] is the prekey w_i; the eight key words stand for w_-8 ... w_-1.
    for (int i = 0; i < 132; ++i)
        w[8 + i] = rotl32(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ 0x9e3779b9u ^ uint32_t(i), 11);
    // Runs only after all 132 prekeys exist, because the recurrence reads raw prekeys and this
    // overwrites them in place. Boxes go 3, 2, 1, 0, 7 and so on; adding 32 keeps the index from
    // going negative: j = 4 gives 31 % 8 = 7.
    for (int j = 0; j < 33; ++j) kForward[(3 - j + 32) % 8](w + 8 + 4 * j);
    return 1;
}

void serpent_encrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record) {
    cryptOne(record->words + 8, in, out, nullptr, true);
}

void serpent_decrypt_block(const uint8_t* in, uint8_t* out, const serpent_key* record) {
    cryptOne(record->words + 8, in, out, nullptr, false);
}

bool serpent_lanes_available(SerpentLanes lanes) {
    switch (lanes) {
        case SerpentLanes::kSixteenAvx512:
            return cpuHasAvx512();
        case SerpentLanes::kEightAvx2:
            return cpuHasAvx2();
        default:
            return true;
    }
}

SerpentLanes serpent_best_lanes() {
    // The processor is queried on the first call only; later calls reuse the stored result.
    static const SerpentLanes best = cpuHasAvx512() ? SerpentLanes::kSixteenAvx512
                                     : cpuHasAvx2() ? SerpentLanes::kEightAvx2
                                                    : SerpentLanes::kFour;
    return best;
}

// The lanes argument is not checked against the processor here, so the caller must pass a
// supported choice.
void serpent_crypt_blocks(SerpentLanes lanes, const serpent_key* record, const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* tweaks, bool encrypt) {
    const uint32_t* k = record->words + 8;
    size_t done = 0;
    if (lanes == SerpentLanes::kSixteenAvx512) {
        // With 31 blocks, this takes 16, the next stages 8 and 4, and the final loop the last 3.
        done = blocks / 16 * 16;
        serpent_avx512_crypt_groups(k, in, out, blocks / 16, tweaks, encrypt);
    }
    if (lanes == SerpentLanes::kSixteenAvx512 || lanes == SerpentLanes::kEightAvx2) {
        const size_t groups = (blocks - done) / 8;
        // Null tweaks must stay null rather than be offset, since null is what turns tweaking off.
        serpent_avx2_crypt_groups(k, in + 16 * done, out + 16 * done, groups, tweaks ? tweaks + 16 * done : nullptr,
                                  encrypt);
        done += 8 * groups;
    }
    if (lanes != SerpentLanes::kOne) {
        const size_t groups = (blocks - done) / 4;
        cryptGroupsPaired<Words4>(k, in + 16 * done, out + 16 * done, groups, tweaks ? tweaks + 16 * done : nullptr,
                                  encrypt);
        done += 4 * groups;
    }
    for (; done < blocks; ++done)
        cryptOne(k, in + 16 * done, out + 16 * done, tweaks ? tweaks + 16 * done : nullptr, encrypt);
}

void serpent_crypt_blocks(const serpent_key* record, const uint8_t* in, uint8_t* out, size_t blocks,
                          const uint8_t* tweaks, bool encrypt) {
    serpent_crypt_blocks(serpent_best_lanes(), record, in, out, blocks, tweaks, encrypt);
}
