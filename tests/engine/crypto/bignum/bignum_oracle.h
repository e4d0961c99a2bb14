#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/crypto/bignum/bignum.h"

// Bridges between the engine's numbers and OpenSSL's BIGNUM, the test oracle.
namespace bignum_test {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An engine number released at scope exit.
class Num {
public:
    Num() { bignum_init(&n_); }
    ~Num() { bignum_free(&n_); }
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    bignum* operator&() { return &n_; }
    bignum* get() { return &n_; }

private:
    bignum n_;
};

inline Bn toBn(const bignum* a) {
    const size_t bytes = (static_cast<size_t>(bignum_bit_length(a)) + 7) / 8;
    std::vector<uint8_t> buffer(bytes ? bytes : 1);
    bignum_to_bytes(buffer.data(), buffer.size(), a);
    return Bn(BN_bin2bn(buffer.data(), static_cast<int>(buffer.size()), nullptr));
}

inline void fromBn(bignum* a, const BIGNUM* bn) {
    std::vector<uint8_t> buffer(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, buffer.data());
    bignum_from_bytes(a, buffer.data(), buffer.size());
}

// A random number of exactly the given bit length (top bit set), optionally odd.
inline Bn randomBn(std::mt19937_64& rng, int bits, bool odd = false) {
    std::vector<uint8_t> buffer(static_cast<size_t>((bits + 7) / 8));
    for (auto& b : buffer) b = static_cast<uint8_t>(rng());
    const int spare = static_cast<int>(buffer.size()) * 8 - bits;
    buffer[0] &= static_cast<uint8_t>(0xFF >> spare);
    buffer[0] |= static_cast<uint8_t>(0x80 >> spare);
    if (odd) buffer.back() |= 1;
    return Bn(BN_bin2bn(buffer.data(), static_cast<int>(buffer.size()), nullptr));
}

inline bool same(const bignum* a, const BIGNUM* b) {
    Bn mine = toBn(a);
    return BN_cmp(mine.get(), b) == 0;
}

}  // namespace bignum_test
