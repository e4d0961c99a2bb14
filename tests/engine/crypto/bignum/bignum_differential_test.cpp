// Randomised comparison of the engine's number arithmetic with OpenSSL's BN.
#include <gtest/gtest.h>

#include "tests/engine/crypto/bignum/bignum_oracle.h"

using namespace bignum_test;

namespace {

// Owns OpenSSL's scratch context for one test. A failing ASSERT_ macro returns from the test body
// at once, so the release sits in a destructor.
struct Ctx {
    BN_CTX* ctx = BN_CTX_new();
    ~Ctx() { BN_CTX_free(ctx); }
};

// Compares three multiplication entry points with BN_mul for each ordered pair of the listed
// widths, then checks squaring once per width.
TEST(BignumDifferential, ProductsAroundTheKaratsubaThreshold) {
    // The fixed seed makes mt19937_64 give the same operands on each run, so a failure can be
    // repeated; the other random tests here take seeds of their own.
    std::mt19937_64 rng(1);
    Ctx c;
    // Significant word counts on both sides of the 16-word split, balanced and not.
    const int words[] = {1, 2, 15, 16, 17, 18, 31, 32, 33, 34, 47, 64, 65};
    for (int wa : words) {
        for (int wb : words) {
            // Trims zero to four bits from the full width. For wa = 1 that is 60 to 64 bits, so
            // the operand still fills wa words while the position of its highest bit moves inside
            // the last one.
            Bn a = randomBn(rng, wa * 64 - static_cast<int>(rng() % 5));
            Bn b = randomBn(rng, wb * 64 - static_cast<int>(rng() % 5));
            Bn expected(BN_new());
            ASSERT_TRUE(BN_mul(expected.get(), a.get(), b.get(), c.ctx));
            Num x, y, r1, r2, r3;
            fromBn(&x, a.get());
            fromBn(&y, b.get());
            ASSERT_EQ(bignum_mul_schoolbook(&r1, &x, &y), 0);
            ASSERT_EQ(bignum_mul_karatsuba(&r2, &x, &y), 0);
            ASSERT_EQ(bignum_mul(&r3, &x, &y), 0);
            EXPECT_TRUE(same(&r1, expected.get())) << wa << "x" << wb;
            EXPECT_TRUE(same(&r2, expected.get())) << wa << "x" << wb;
            EXPECT_TRUE(same(&r3, expected.get())) << wa << "x" << wb;
        }
        Bn a = randomBn(rng, wa * 64);
        Bn expected(BN_new());
        ASSERT_TRUE(BN_sqr(expected.get(), a.get(), c.ctx));
        Num x, r1, r2;
        fromBn(&x, a.get());
        ASSERT_EQ(bignum_square(&r1, &x), 0);
        ASSERT_EQ(bignum_mul(&r2, &x, &x), 0);
        EXPECT_TRUE(same(&r1, expected.get())) << wa;
        EXPECT_TRUE(same(&r2, expected.get())) << wa;
    }
}

TEST(BignumDifferential, ProductsOfExtremeWords) {
    // All-ones operands make every carry chain run the full length.
    Ctx c;
    for (int words : {16, 17, 33, 40}) {
        Bn a(BN_new());
        // Builds 2^(64 * words) - 1 by setting the bit just above the wanted width and taking one
        // away: for 16 words, bit 1024 minus 1 leaves 1024 ones.
        ASSERT_TRUE(BN_set_bit(a.get(), words * 64));
        ASSERT_TRUE(BN_sub_word(a.get(), 1));
        Bn expected(BN_new());
        ASSERT_TRUE(BN_sqr(expected.get(), a.get(), c.ctx));
        Num x, r1, r2;
        fromBn(&x, a.get());
        ASSERT_EQ(bignum_square(&r1, &x), 0);
        ASSERT_EQ(bignum_mul_karatsuba(&r2, &x, &x), 0);
        EXPECT_TRUE(same(&r1, expected.get()));
        EXPECT_TRUE(same(&r2, expected.get()));
    }
}

TEST(BignumDifferential, Division) {
    std::mt19937_64 rng(2);
    Ctx c;
    for (int round = 0; round < 400; ++round) {
        // Dividends run from 1 to 1200 bits and divisors from 1 to 700, so some dividends are
        // shorter than their divisor and must give quotient 0 with the dividend as remainder.
        const int aBits = 1 + static_cast<int>(rng() % 1200);
        int dBits = 1 + static_cast<int>(rng() % 700);
        Bn a = randomBn(rng, aBits);
        Bn d = randomBn(rng, dBits);
        if (round % 4 == 0) {
            // Divisors whose top words are all ones or a lone top bit stress the estimate corrections.
            BN_zero(d.get());
            // Gives 2^dBits, a lone bit; on rounds divisible by 8 the subtraction below turns it
            // into dBits ones. With dBits = 64 that is a 1 in the second word, or one full word.
            // Even the smallest case, 2^1 - 1 = 1, is not a zero divisor.
            BN_set_bit(d.get(), dBits);
            if (round % 8 == 0) BN_sub_word(d.get(), 1);
        }
        Bn q(BN_new()), r(BN_new());
        ASSERT_TRUE(BN_div(q.get(), r.get(), a.get(), d.get(), c.ctx));
        Num x, y, mq, mr;
        fromBn(&x, a.get());
        fromBn(&y, d.get());
        ASSERT_EQ(bignum_divmod(&mq, &mr, &x, &y), 0);
        EXPECT_TRUE(same(&mq, q.get())) << round;
        EXPECT_TRUE(same(&mr, r.get())) << round;
    }
}

TEST(BignumDifferential, AdditionSubtractionAndShifts) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 200; ++round) {
        Bn a = randomBn(rng, 1 + static_cast<int>(rng() % 600));
        Bn b = randomBn(rng, 1 + static_cast<int>(rng() % 600));
        // Zero to 299 covers no shift, shifts inside a word, whole-word shifts and, for a short x,
        // right shifts that push out every bit.
        const int shift = static_cast<int>(rng() % 300);
        Num x, y, sum, difference, left, right;
        fromBn(&x, a.get());
        fromBn(&y, b.get());
        Bn expected(BN_new());
        ASSERT_EQ(bignum_add(&sum, &x, &y), 0);
        BN_add(expected.get(), a.get(), b.get());
        EXPECT_TRUE(same(&sum, expected.get()));
        // BIGNUM would go negative, while the engine reports 3 for a < b, so the difference is
        // compared just when a is not the smaller.
        const bool aSmaller = BN_cmp(a.get(), b.get()) < 0;
        EXPECT_EQ(bignum_sub(&difference, &x, &y), aSmaller ? 3 : 0);
        if (!aSmaller) {
            BN_sub(expected.get(), a.get(), b.get());
            EXPECT_TRUE(same(&difference, expected.get()));
        }
        ASSERT_EQ(bignum_shift_left(&left, &x, shift), 0);
        BN_lshift(expected.get(), a.get(), shift);
        EXPECT_TRUE(same(&left, expected.get()));
        ASSERT_EQ(bignum_shift_right(&right, &x, shift), 0);
        BN_rshift(expected.get(), a.get(), shift);
        EXPECT_TRUE(same(&right, expected.get()));
    }
}

// Modular exponentiation for odd 31- and 32-bit moduli (binary and Montgomery
// methods), moduli of random sizes and 2048-bit ones with full exponents.
TEST(BignumDifferential, ModularExponentiation) {
    std::mt19937_64 rng(4);
    Ctx c;
    struct Case {
        int modulusBits, exponentBits, rounds;
    };
    const Case cases[] = {{31, 31, 40},  {32, 32, 40},  {64, 64, 20},    {65, 7, 10},
                          {100, 13, 10}, {521, 200, 8}, {1024, 1024, 2}, {2048, 2048, 3}};
    for (const Case& k : cases) {
        for (int round = 0; round < k.rounds; ++round) {
            // Montgomery reduction needs an odd modulus, hence the forced low bit.
            Bn m = randomBn(rng, k.modulusBits, true);
            Bn b = randomBn(rng, k.modulusBits + 8);  // a base above the modulus is reduced first
            // The first round takes the full exponent length; later ones draw 1 to exponentBits
            // bits, so short exponents meet wide moduli too.
            const int eBits = round == 0 ? k.exponentBits : 1 + static_cast<int>(rng() % k.exponentBits);
            Bn e = randomBn(rng, eBits);
            Bn expected(BN_new());
            ASSERT_TRUE(BN_mod_exp(expected.get(), b.get(), e.get(), m.get(), c.ctx));
            Num mm, mb, me, r;
            fromBn(&mm, m.get());
            fromBn(&mb, b.get());
            fromBn(&me, e.get());
            ASSERT_EQ(bignum_modexp(&r, &mb, &me, &mm, 0), 0);
            EXPECT_TRUE(same(&r, expected.get())) << k.modulusBits << " bits, round " << round;
        }
    }
}

TEST(BignumDifferential, InverseAndGcd) {
    std::mt19937_64 rng(5);
    Ctx c;
    for (int round = 0; round < 60; ++round) {
        const int bits = round < 50 ? 8 + static_cast<int>(rng() % 600) : 2048;
        // Not forced odd, so even moduli turn up as well. The value a has its top bit set and
        // cannot be zero, which keeps the zero operand, with its different return code, out of
        // this test.
        Bn m = randomBn(rng, bits);
        Bn a = randomBn(rng, 1 + static_cast<int>(rng() % bits));
        Bn g(BN_new());
        ASSERT_TRUE(BN_gcd(g.get(), a.get(), m.get(), c.ctx));
        Num ma, mm, mg, inv;
        fromBn(&ma, a.get());
        fromBn(&mm, m.get());
        ASSERT_EQ(bignum_gcd(&mg, &ma, &mm), 0);
        EXPECT_TRUE(same(&mg, g.get()));
        const int rc = bignum_mod_inverse(&inv, &ma, &mm);
        // An inverse exists exactly when the greatest common divisor is 1, so OpenSSL's gcd
        // decides which return code is due.
        if (BN_is_one(g.get())) {
            ASSERT_EQ(rc, 0);
            Bn expected(BN_mod_inverse(nullptr, a.get(), m.get(), c.ctx));
            ASSERT_TRUE(expected);
            EXPECT_TRUE(same(&inv, expected.get())) << round;
        } else {
            EXPECT_EQ(rc, 5) << round;
        }
    }
}

}  // namespace
