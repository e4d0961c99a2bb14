/*
 * Checks the blinded RSA private operation against OpenSSL's plain exponentiation with a freshly
 * generated 1024-bit key. Three seeds for the random source must all give the same result as
 * BN_mod_exp, and a source that fails must give an error.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "tests/engine/crypto/bignum/bignum_oracle.h"
#include "tests/support/scoped_random_source.h"

using namespace bignum_test;

namespace {

struct RsaKey {
    Bn n, e, d;
};

RsaKey makeKey(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    EXPECT_NE(key, nullptr);
    // The pointers start null so that OpenSSL allocates a new BIGNUM for each value; these stay
    // valid after the key is freed.
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_free(key);
    return {Bn(n), Bn(e), Bn(d)};
}

// The blinded private operation gives c^d mod n whatever the blinding factor.
TEST(BignumBlinding, PrivateOperationMatchesPlainExponentiation) {
    const RsaKey key = makeKey(1024);
    std::mt19937_64 rng(12);
    BN_CTX* ctx = BN_CTX_new();
    Num n, e, d;
    fromBn(&n, key.n.get());
    fromBn(&e, key.e.get());
    fromBn(&d, key.d.get());
    for (unsigned long long seed : {1ull, 2ull, 3ull}) {
        // Replaces the random source for this round only, so each seed leads to its own repeatable
        // blinding. The ciphertext comes from rng, which is separate.
        tessarine::ScopedRandomSource source(tessarine::deterministicRandomSource(seed));
        // 1000 bits keep the ciphertext below the 1024-bit modulus.
        Bn c = randomBn(rng, 1000);
        Bn expected(BN_new());
        ASSERT_TRUE(BN_mod_exp(expected.get(), c.get(), key.d.get(), key.n.get(), ctx));
        Num mc, r;
        fromBn(&mc, c.get());
        // RSA blinding needs e as well as d: with a factor f, (c * f^e)^d equals c^d * f mod n, so
        // f can be divided out again.
        ASSERT_EQ(bignum_modexp_blinded(&r, &mc, &d, &n, &e), 0);
        EXPECT_TRUE(same(&r, expected.get())) << seed;
    }
    BN_CTX_free(ctx);

    // Without random bytes there is no blinding, and no result.
    tessarine::ScopedRandomSource broken([](void*, std::size_t) { return false; });
    Num c, r;
    bignum_set_word(&c, 5);
    EXPECT_EQ(bignum_modexp_blinded(&r, &c, &d, &n, &e), 3);
}

}  // namespace
