/*
 * Builds one block of key material from a set of key files and a tail. Each file is reduced to a
 * digest that is appended to the output, the digests are then sorted in place, and the tail goes
 * behind them. The output buffer carries the data through all three steps and is left empty when
 * one of them fails.
 */
#include "engine/container/keymaterial/keyfile_material.h"

#include <cstring>

#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"

namespace {
// A 3 MiB file gives the same digest as its first 1048576 bytes alone.
constexpr uint64_t countedKeyFileBytes = 1048576;
constexpr int openForReading = 1;
constexpr int32_t maxDigestBytes = 64;

// Digests the first MiB of one key file into digest; an empty file leaves it zero.
bool digestKeyFile(iChannel* channel, int32_t hashId, uint8_t* digest) {
    if (!channel || !channel->open(openForReading)) return false;
    int64_t size = channel->getSize();
    bool ok = size >= 0;
    if (ok && size > 0) {
        uint64_t n =
            static_cast<uint64_t>(size) < countedKeyFileBytes ? static_cast<uint64_t>(size) : countedKeyFileBytes;
        auto* bytes = static_cast<uint8_t*>(secure_alloc(n));
        // A short read counts as a failure, so a digest is not made from a partly filled buffer.
        ok = bytes && channel->readBytes(bytes, n) == static_cast<int64_t>(n) &&
             hash_compute(hashId, digest, bytes, static_cast<uint32_t>(n)) == 0;
        secure_free(bytes);
    }
    // Reached on success and failure alike once the channel is open.
    channel->close();
    return ok;
}

// Insertion sort of count blocks of n bytes, compared as unsigned bytes.
void sortDigests(uint8_t* blocks, uint32_t count, int32_t n) {
    // Holds one digest during a move; the caller has checked that n is at most 64.
    uint8_t held[maxDigestBytes];
    for (uint32_t i = 1; i < count; ++i) {
        std::memcpy(held, blocks + static_cast<size_t>(i) * n, n);
        uint32_t j = i;
        // Larger blocks move up until the place for held is free: with first bytes 30, 10, 20, the
        // 10 moves the 30 up, then the 20 does the same.
        for (; j > 0 && std::memcmp(blocks + static_cast<size_t>(j - 1) * n, held, n) > 0; --j)
            std::memcpy(blocks + static_cast<size_t>(j) * n, blocks + static_cast<size_t>(j - 1) * n, n);
        std::memcpy(blocks + static_cast<size_t>(j) * n, held, n);
    }
    secure_wipe(held, sizeof held);
}
}  // namespace

bool keyfile_material(cSecureBytes* out, iChannel* const* keyFiles, uint32_t count, int32_t hashId, const uint8_t* tail,
                      uint32_t tailLength) {
    if (!out || !keyFiles || count == 0) return false;
    out->wipeAndEmpty();
    int32_t n = 0;
    // n is the sort width and a divisor below, so a hash without a usable length is refused here.
    if (hashId == -1 || hash_get_digest_size(&n, hashId) != 0 || n <= 0 || n > maxDigestBytes) return false;
    bool ok = true;
    for (uint32_t i = 0; ok && i < count; ++i) {
        // The output's new bytes start zero, which is what an empty key file gives.
        ok = out->appendSpace(nullptr, n) && digestKeyFile(keyFiles[i], hashId, out->data() + out->length() - n);
    }
    // A tail length above INT32_MAX would turn negative in the casts below, and a null tail passes
    // only with length 0.
    ok = ok && out->length() % n == 0 && tailLength <= INT32_MAX && (tail || tailLength == 0);
    if (ok) {
        // Sorting comes before the tail is appended, so the tail keeps its place at the end.
        sortDigests(out->data(), count, n);
        ok = out->append(tail, static_cast<int32_t>(tailLength)) == static_cast<int32_t>(tailLength);
    }
    if (!ok) out->wipeAndEmpty();
    return ok;
}
