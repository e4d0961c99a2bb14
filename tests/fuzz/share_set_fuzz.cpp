// The Shamir share set as a share slot feeds it: a threshold, the 91-byte
// prime and points of a one-byte x and a 91-byte y, then the secret rebuilt
// into the 90-byte data block. Input: threshold byte, prime, then points.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/sharing/share_set.h"

namespace {

constexpr size_t kNumberBytes = 91;
constexpr size_t kSecretBytes = 90;
constexpr size_t kPointBytes = 1 + kNumberBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kNumberBytes) return 0;
    const uint32_t threshold = data[0];
    if (threshold == 0) return 0;
    scoped_shareset shares;
    if (shareset_create(&shares.set, threshold) != 0) return 0;
    if (bignum_from_bytes(&shares.set->prime, data + 1, kNumberBytes) != 0) return 0;
    for (size_t at = 1 + kNumberBytes; at + kPointBytes <= size; at += kPointBytes) {
        scoped_bignum x, y;
        if (bignum_set_word(&x.n, data[at]) != 0 || bignum_from_bytes(&y.n, data + at + 1, kNumberBytes) != 0) return 0;
        if (shareset_add_point(shares.set, &x.n, &y.n) == 3) return 0;
    }
    uint8_t secret[kSecretBytes];
    shareset_reconstruct(shares.set, secret, sizeof secret);
    return 0;
}
