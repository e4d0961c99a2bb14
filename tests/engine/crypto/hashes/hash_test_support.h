/*
 * Shared helpers for the hash and key derivation tests: hex conversion, repeatable random bytes,
 * and digests through registry objects fed in chosen pieces. randomCuts returns its cut points
 * sorted and within the message, which is what digestInPieces needs.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/crypto/hashes/hash_registry.h"

namespace hash_test {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes unhex(const std::string& s) {
    Bytes out;
    // A last unpaired digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Digest through a hash object by id, the message cut at the given points.
inline Bytes digestInPieces(int32_t id, const Bytes& message, std::vector<size_t> cuts = {}) {
    cHashAlg* object = nullptr;
    // An id that can't be created gives an empty result, not a test failure.
    if (hash_create(&object, id) != 0) return {};
    size_t from = 0;
    // The end of the message is the last cut, so an empty message still gets one update call, of
    // length 0. "abc" with cuts {2} is fed as 2 bytes, then 1.
    cuts.push_back(message.size());
    for (size_t cut : cuts) {
        hash_update(object, message.data() + from, static_cast<int32_t>(cut - from));
        from = cut;
    }
    Bytes out(static_cast<size_t>(hash_digest_size(object)));
    hash_final(object, out.data());
    hash_release(object);
    return out;
}

// Sorted random cut points, some at block edges.
inline std::vector<size_t> randomCuts(std::mt19937& rng, size_t length, size_t blockSize) {
    std::vector<size_t> cuts;
    if (length == 0) return cuts;
    const size_t count = rng() % 5;
    for (size_t i = 0; i < count; ++i) {
        // With length 100 and blocks of 64, the edge branch picks 0 or 64. Cuts may repeat or fall
        // on 0, which gives empty updates.
        size_t cut = rng() % 2 ? rng() % (length + 1) : (rng() % (length / blockSize + 1)) * blockSize;
        cuts.push_back(cut > length ? length : cut);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

}  // namespace hash_test
