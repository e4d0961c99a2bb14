/*
 * Checks threshold secret sharing against polynomials that OpenSSL evaluates. Scheme makes a
 * prime, a secret and its shares, and ShareSetHolder owns a set, gives it the prime and then
 * passes shares on to it. Adding returns 1 while shares are still needed, 0 once the set is full
 * and 4 for a repeated x. Only a full set can be rebuilt; the secret then comes out as big-endian
 * bytes of fixed width, and 52 stands for every refusal tested here.
 */
#include "engine/crypto/sharing/share_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/engine/crypto/bignum/bignum_oracle.h"

using namespace bignum_test;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSecretBytes = 90;

struct Share {
    Bn x, y;
};

// Shares of a random polynomial of degree k - 1 whose constant term is the secret,
// evaluated by OpenSSL.
struct Scheme {
    Bn prime{BN_new()};
    Bn secret;
    std::vector<Share> shares;

    Scheme(std::mt19937_64& rng, int k, int n) {
        BN_CTX* ctx = BN_CTX_new();
        // 8 * 90 + 8 = 728 bits, which is 91 bytes and thus one byte more than the secret, as
        // reconstruction requires.
        EXPECT_TRUE(BN_generate_prime_ex(prime.get(), 8 * kSecretBytes + 8, 0, nullptr, nullptr, nullptr));
        // 717 bits against the 728 of the prime, so reduction leaves the secret unchanged.
        secret = randomBn(rng, 8 * kSecretBytes - 3);
        std::vector<Bn> coefficients;
        // The constant term is the secret itself, so only k - 1 coefficients are drawn; index c
        // belongs to the power c + 1.
        for (int i = 1; i < k; ++i) coefficients.push_back(randomBn(rng, 8 * kSecretBytes));
        for (int i = 0; i < n; ++i) {
            // Asks for 64 to 663 bits, so the x values differ widely in length but stay below the
            // prime.
            Bn x = randomBn(rng, 64 + static_cast<int>(rng() % 600));
            Bn y(BN_dup(secret.get())), power(BN_new()), term(BN_new());
            // Adds coefficient times power to the secret modulo the prime. For k = 3 this gives y
            // = secret + c0 * x + c1 * x^2. term first holds the exponent and then the product, so
            // the power has to be computed before term is overwritten.
            for (int c = 0; c < k - 1; ++c) {
                BN_set_word(term.get(), static_cast<BN_ULONG>(c + 1));
                BN_mod_exp(power.get(), x.get(), term.get(), prime.get(), ctx);
                BN_mod_mul(term.get(), power.get(), coefficients[c].get(), prime.get(), ctx);
                BN_mod_add(y.get(), y.get(), term.get(), prime.get(), ctx);
            }
            shares.push_back({std::move(x), std::move(y)});
        }
        BN_CTX_free(ctx);
    }

    Bytes secretBytes() const {
        Bytes out(kSecretBytes);
        // Pads with leading zeros to the full 90 bytes, the width in which shareset_reconstruct
        // writes its result.
        BN_bn2binpad(secret.get(), out.data(), static_cast<int>(out.size()));
        return out;
    }
};

class ShareSetHolder {
public:
    ShareSetHolder(uint64_t k, const BIGNUM* prime) {
        EXPECT_EQ(shareset_create(&set_, k), 0);
        // The prime is written straight into the set, before a share can be added through this
        // holder.
        fromBn(&set_->prime, prime);
    }
    ~ShareSetHolder() { shareset_free(&set_); }
    ShareSet* get() { return set_; }
    int add(const Share& share) {
        Num x, y;
        fromBn(&x, share.x.get());
        fromBn(&y, share.y.get());
        return shareset_add_point(set_, &x, &y);
    }

private:
    ShareSet* set_ = nullptr;
};

TEST(ShareSet, AnyThresholdSubsetInAnyOrderRebuildsTheSecret) {
    std::mt19937_64 rng(7);
    constexpr int k = 3, n = 5;
    Scheme scheme(rng, k, n);
    int subsets = 0;
    // Each bit of mask stands for one share: 0b01011 has three bits set and picks shares 0, 1 and
    // 3.
    for (int mask = 0; mask < (1 << n); ++mask) {
        if (__builtin_popcount(mask) != k) continue;
        std::vector<int> chosen;
        for (int i = 0; i < n; ++i)
            if (mask & (1 << i)) chosen.push_back(i);
        std::shuffle(chosen.begin(), chosen.end(), rng);
        ShareSetHolder set(k, scheme.prime.get());
        for (size_t i = 0; i < chosen.size(); ++i)
            EXPECT_EQ(set.add(scheme.shares[chosen[i]]), i + 1 < chosen.size() ? 1 : 0);
        Bytes secret(kSecretBytes);
        ASSERT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size()), 0);
        EXPECT_EQ(secret, scheme.secretBytes()) << "subset " << mask;
        ++subsets;

        // One share fewer than the threshold, interpolated as a set of its own
        // size, yields some value but not the secret.
        ShareSetHolder fewer(k - 1, scheme.prime.get());
        for (int i = 0; i < k - 1; ++i) fewer.add(scheme.shares[chosen[i]]);
        ASSERT_EQ(shareset_reconstruct(fewer.get(), secret.data(), secret.size()), 0);
        EXPECT_NE(secret, scheme.secretBytes()) << "subset " << mask;
    }
    // Five shares taken three at a time give 10 subsets; the count shows that the loop did not
    // skip any.
    EXPECT_EQ(subsets, 10);
}

TEST(ShareSet, RefusalsAndLimits) {
    std::mt19937_64 rng(8);
    Scheme scheme(rng, 2, 3);
    // The fill value shows whether a refused call wrote to the buffer.
    Bytes secret(kSecretBytes, 0xEE);
    {
        // Too few shares: the set is not full and rebuilds nothing.
        ShareSetHolder set(2, scheme.prime.get());
        EXPECT_EQ(set.add(scheme.shares[0]), 1);
        EXPECT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size()), 52);
        EXPECT_EQ(secret, Bytes(kSecretBytes, 0xEE));
        // A repeated x is refused and leaves the count alone; a full set takes nothing more.
        EXPECT_EQ(set.add(scheme.shares[0]), 4);
        EXPECT_EQ(set.get()->count, 1u);
        EXPECT_EQ(set.add(scheme.shares[1]), 0);
        EXPECT_EQ(set.add(scheme.shares[2]), 0);
        EXPECT_EQ(set.get()->count, 2u);
        ASSERT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size()), 0);
        EXPECT_EQ(secret, scheme.secretBytes());
        // The prime must be one byte longer than the secret.
        EXPECT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size() - 1), 52);
    }
    // The bit length has to be exactly 728: a prime of 727 bits also takes up 91 bytes and is
    // still refused.
    for (int bits : {727, 729}) {
        Bn prime(BN_new());
        ASSERT_TRUE(BN_generate_prime_ex(prime.get(), bits, 0, nullptr, nullptr, nullptr));
        // With a threshold of 1 a single share fills the set, which leaves the prime as the reason
        // for the refusal.
        ShareSetHolder set(1, prime.get());
        EXPECT_EQ(set.add(scheme.shares[0]), 0);
        EXPECT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size()), 52) << bits;
    }
    {
        // x values congruent modulo the prime cannot be interpolated.
        ShareSetHolder set(2, scheme.prime.get());
        Share shifted{Bn(BN_new()), Bn(BN_dup(scheme.shares[0].y.get()))};
        // As a plain number x + p differs from x, so adding it succeeds. Modulo p the difference
        // of the two is 0, which has no inverse, and so the failure shows only on reconstruction.
        BN_add(shifted.x.get(), scheme.shares[0].x.get(), scheme.prime.get());
        EXPECT_EQ(set.add(scheme.shares[0]), 1);
        EXPECT_EQ(set.add(shifted), 0);
        EXPECT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size()), 52);
    }
    {
        // With k = 1 the secret is y mod p.
        ShareSetHolder set(1, scheme.prime.get());
        Share big{Bn(BN_new()), Bn(BN_new())};
        BN_set_word(big.x.get(), 5);
        // y is secret + p, which does not fit the secret's range until it is reduced.
        BN_add(big.y.get(), scheme.secret.get(), scheme.prime.get());
        EXPECT_EQ(set.add(big), 0);
        ASSERT_EQ(shareset_reconstruct(set.get(), secret.data(), secret.size()), 0);
        EXPECT_EQ(secret, scheme.secretBytes());
    }
    ShareSet* set = nullptr;
    // A threshold of 0 is accepted on creation, but such a set never rebuilds anything.
    ASSERT_EQ(shareset_create(&set, 0), 0);
    EXPECT_EQ(shareset_reconstruct(set, secret.data(), secret.size()), 52);
    EXPECT_EQ(shareset_free(&set), 0);
    EXPECT_EQ(set, nullptr);
}

}  // namespace
