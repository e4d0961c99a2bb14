/*
 * Stretches a seed to any output length by hashing a counter that itself starts as the hash of the
 * seed. Both public functions instantiate one template with their own core, whose working state
 * sits in a single secure block released at the end.
 */
#include "engine/crypto/hashes/seed_expanders.h"

#include <algorithm>
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"

namespace {

// Keeping the hash state, counter and latest digest together lets one secure_free cover everything
// derived from the seed.
template <typename State, size_t N>
struct ExpanderState {
    State hash;
    uint8_t counter[N];
    uint8_t block[N];
};

// Feeds any length in pieces the 32-bit core interface takes.
template <typename State, typename Update>
void feedAll(State* state, const uint8_t* data, uint64_t length, Update update) {
    constexpr uint64_t piece = uint64_t{1} << 30;
    // Strictly greater, so the final call below takes between 1 and 2^30 bytes, or none for an
    // empty seed.
    for (; length > piece; length -= piece, data += piece) update(state, data, static_cast<uint32_t>(piece));
    update(state, data, static_cast<uint32_t>(length));
}

template <typename State, size_t N, typename Init, typename Update, typename Final>
int expandSeed(uint8_t* output, uint64_t outputLength, const uint8_t* seed, uint64_t seedLength, Init init,
               Update update, Final final) {
    auto* s = static_cast<ExpanderState<State, N>*>(secure_alloc_zeroed(sizeof(ExpanderState<State, N>)));
    if (!s) return 1;
    // The counter starts at zero, so adding H(seed) to it leaves V0 = H(seed).
    init(&s->hash);
    feedAll(&s->hash, seed, seedLength, update);
    final(&s->hash, s->counter);

    size_t available = 0;
    // Each pass hands out the previous block, then makes the next; the first pass copies nothing.
    // For 70 bytes with N = 32, three blocks are made: two are copied whole here and 6 bytes come
    // from the third below.
    while (outputLength > available) {
        std::memcpy(output, s->block + N - available, available);
        output += available;
        outputLength -= available;
        init(&s->hash);
        update(&s->hash, s->counter, static_cast<uint32_t>(N));
        final(&s->hash, s->block);
        // Stepped after hashing, so the first block uses V0 unchanged.
        expandseed_counter_step(s->counter, N);
        available = N;
    }
    std::memcpy(output, s->block + N - available, static_cast<size_t>(outputLength));
    secure_free(s);
    return 0;
}

}  // namespace

void expandseed_counter_step(uint8_t* counter, size_t length) {
    for (size_t i = length; i-- > 0;) {
        const uint8_t before = counter[i]++;
        // An ending of 05 00 becomes 06 01, but 05 FF becomes 05 00.
        if (before != 0x00) return;
    }
}

int sha256_expand_seed(uint8_t* output, uint64_t outputLength, const uint8_t* seed, uint64_t seedLength) {
    return expandSeed<sha256_state, 32>(output, outputLength, seed, seedLength, sha256_init, sha256_update,
                                        sha256_final);
}

int sha1_expand_seed(uint8_t* output, uint32_t outputLength, const uint8_t* seed, int32_t seedLength) {
    if (seedLength < 0) return 22;
    return expandSeed<sha1_state, 20>(output, outputLength, seed, static_cast<uint64_t>(seedLength), sha1_init,
                                      sha1_update, sha1_final);
}
