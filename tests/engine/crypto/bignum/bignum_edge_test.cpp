/*
 * Runs hand-picked operands through the engine's number arithmetic and its byte encodings, and
 * pins the exact return codes, words and lengths. Operands are built from word lists by one helper
 * and held in Num objects, which release them at scope exit; plain bignum views are released by
 * hand. In the arithmetic checked here 0 means done, 3 a refused operand or destination and 5 a
 * missing inverse, while the encoding functions report a byte count or true and false.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/crypto/bignum/bignum_oracle.h"

using namespace bignum_test;

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the words least significant first and turns them into big-endian bytes, so it walks the
// list from the back and each word from its top byte: {0x100000000, 0x55} becomes 0x55 * 2^64 +
// 2^32.
void setWords(bignum* a, std::initializer_list<uint64_t> words) {
    Bytes bytes;
    for (auto it = std::rbegin(words); it != std::rend(words); ++it)
        for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(*it >> (8 * i)));
    ASSERT_EQ(bignum_from_bytes(a, bytes.data(), bytes.size()), 0);
}

TEST(BignumEdges, SubtractionBelowZeroAndEqual) {
    Num a, b, r;
    setWords(&a, {5});
    setWords(&b, {7});
    EXPECT_EQ(bignum_sub(&r, &a, &b), 3);
    EXPECT_EQ(bignum_sub(&r, &a, &a), 0);
    // Zero is kept as one word holding 0, not as an empty number.
    EXPECT_EQ(r.get()->size, 1);
    EXPECT_EQ(r.get()->words[0], 0u);
    EXPECT_EQ(bignum_sub_word(&r, &a, 6), 3);
}

TEST(BignumEdges, DestinationRules) {
    Num a, b, owner, owned;
    setWords(&a, {~0ull, ~0ull});
    setWords(&b, {1});
    // A borrowed destination of two words cannot take a three-word sum.
    setWords(&owner, {0, 0});
    bignum view;
    bignum_init(&view);
    ASSERT_EQ(bignum_view(&view, owner.get(), 0, -1), 0);
    // (2^128 - 1) + 1 = 2^128 needs bit 0 of a third word, and a view cannot replace storage that
    // belongs to owner.
    EXPECT_EQ(bignum_add(&view, &a, &b), 3);
    // An owned one grows to three words.
    EXPECT_EQ(bignum_add(&owned, &a, &b), 0);
    EXPECT_EQ(owned.get()->size, 3);
    EXPECT_EQ(owned.get()->words[2], 1u);
    // An owned five-word destination keeps its size with the top words zeroed.
    Num five;
    setWords(&five, {9, 9, 9, 9, 9});
    // Doubling 2^128 - 1 gives 2^129 - 2: word 0 loses its lowest bit, word 1 is all ones and word
    // 2 is 1.
    EXPECT_EQ(bignum_add(&five, &a, &a), 0);
    ASSERT_EQ(five.get()->size, 5);
    EXPECT_EQ(five.get()->words[0], ~0ull - 1);
    EXPECT_EQ(five.get()->words[2], 1u);
    EXPECT_EQ(five.get()->words[3], 0u);
    EXPECT_EQ(five.get()->words[4], 0u);
    // A view beyond the number is an owned zero.
    ASSERT_EQ(bignum_view(&view, owner.get(), 7, -1), 0);
    EXPECT_EQ(view.borrowed, 0);
    EXPECT_EQ(bignum_bit_length(&view), 0);
    bignum_free(&view);
}

TEST(BignumEdges, ModularExponentiationSpecialCases) {
    Num b, zero, m31, m32, even, r;
    setWords(&b, {12345});
    setWords(&zero, {0});
    setWords(&m31, {0x7FFFFFFF});
    setWords(&m32, {0xFFFFFFFB});
    // The two moduli sit on either side of the switch from the binary to the Montgomery method,
    // and exponent 0 must give 1 on both.
    EXPECT_EQ(bignum_modexp(&r, &b, &zero, &m31, 0), 0);
    EXPECT_EQ(bignum_compare_word(&r, 1), 0);
    EXPECT_EQ(bignum_modexp(&r, &b, &zero, &m32, 0), 0);
    EXPECT_EQ(bignum_compare_word(&r, 1), 0);
    // An even modulus that would need Montgomery products is refused, not looped on.
    setWords(&even, {0x100000000ull, 0x55});
    EXPECT_EQ(bignum_modexp(&r, &b, &b, &even, 0), 3);
    EXPECT_EQ(bignum_modexp_montgomery(&r, &b, &b, &even), 3);
    // The binary method takes any modulus.
    EXPECT_EQ(bignum_modexp(&r, &b, &b, &even, 1), 0);
    Bn expected(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // The temporaries from toBn live until the end of this full expression, so the raw pointers
    // stay valid during the call.
    BN_mod_exp(expected.get(), toBn(&b).get(), toBn(&b).get(), toBn(&even).get(), ctx);
    BN_CTX_free(ctx);
    EXPECT_TRUE(same(&r, expected.get()));
    EXPECT_EQ(bignum_modexp(&r, &b, &b, &zero, 0), 3);
    // Up to 31 bits the binary method serves even moduli; from 32 bits Montgomery refuses them.
    Num even31, even32;
    setWords(&even31, {0x7FFFFFFE});
    setWords(&even32, {0xFFFFFFFE});
    EXPECT_EQ(bignum_modexp(&r, &b, &b, &even31, 0), 0);
    EXPECT_EQ(bignum_modexp(&r, &b, &b, &even32, 0), 3);
}

TEST(BignumEdges, InverseCases) {
    Num a, m, r;
    setWords(&a, {0});
    setWords(&m, {7});
    EXPECT_EQ(bignum_mod_inverse(&r, &a, &m), 3);
    setWords(&a, {6});
    setWords(&m, {9});
    // 6 and 9 share the factor 3, so no inverse exists; that is code 5, distinct from the 3 given
    // for a zero operand.
    EXPECT_EQ(bignum_mod_inverse(&r, &a, &m), 5);
    setWords(&a, {3});
    setWords(&m, {7});
    EXPECT_EQ(bignum_mod_inverse(&r, &a, &m), 0);
    EXPECT_EQ(bignum_compare_word(&r, 5), 0);
}

TEST(BignumEdges, DivisionByZeroAndModularSubtraction) {
    Num a, zero, m, r;
    setWords(&a, {10});
    setWords(&zero, {0});
    setWords(&m, {7});
    EXPECT_EQ(bignum_divmod(&r, &r, &a, &zero), 3);
    Num three;
    setWords(&three, {3});
    EXPECT_EQ(bignum_mod_sub(&r, &three, &a, &m), 0);  // (3 - 3) mod 7
    EXPECT_EQ(bignum_compare_word(&r, 0), 0);
    Num one;
    setWords(&one, {1});
    // The subtrahend 10 exceeds the modulus and counts as 3; 1 - 3 = -2 must wrap to 5.
    EXPECT_EQ(bignum_mod_sub(&r, &one, &a, &m), 0);  // (1 - 3) mod 7
    EXPECT_EQ(bignum_compare_word(&r, 5), 0);
}

TEST(BignumConversions, Mpi) {
    Num a;
    // A big-endian bit count in two bytes, here 9, then the value in (9 + 7) / 8 = 2 bytes, 01 FF.
    const uint8_t nine[] = {0x00, 0x09, 0x01, 0xFF};
    EXPECT_EQ(bignum_from_mpi(&a, nine, 4), 4u);
    EXPECT_EQ(bignum_compare_word(&a, 0x1FF), 0);
    EXPECT_EQ(bignum_from_mpi(&a, nine, 3), 0u);
    const uint8_t zero[] = {0x00, 0x00};
    // Zero has an empty body but still consumes its two count bytes, which keeps a return of 0
    // free to mean failure.
    EXPECT_EQ(bignum_from_mpi(&a, zero, 2), 2u);
    EXPECT_EQ(bignum_from_mpi(&a, nine, 2), 0u);

    setWords(&a, {0x1FF});
    uint8_t out[8] = {};
    EXPECT_EQ(bignum_mpi_size(&a), 4u);
    EXPECT_EQ(bignum_to_mpi(out, 3, &a), 0u);
    EXPECT_EQ(bignum_to_mpi(out, sizeof out, &a), 4u);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(nine, nine + 4));
    size_t position = 0;
    Num back;
    EXPECT_TRUE(bignum_read_mpi(&back, out, 4, &position));
    EXPECT_EQ(position, 4u);
    EXPECT_FALSE(bignum_read_mpi(&back, out, 4, &position));
    position = 6;
    EXPECT_FALSE(bignum_write_mpi(out, sizeof out, &position, &a));
}

TEST(BignumConversions, DerIntegersAndBytes) {
    Num a;
    setWords(&a, {0x80});
    struct Case {
        size_t minimum;
        Bytes expected;
    };
    // The top bit of 0x80 would read as a sign, so a zero byte goes in front; a minimum of 4 pads
    // the content to four bytes.
    const Case cases[] = {{0, {0x02, 0x02, 0x00, 0x80}}, {4, {0x02, 0x04, 0x00, 0x00, 0x00, 0x80}}};
    for (const Case& c : cases) {
        uint8_t out[16];
        size_t position = 0;
        ASSERT_TRUE(bignum_write_der_integer(out, sizeof out, &position, &a, c.minimum));
        EXPECT_EQ(Bytes(out, out + position), c.expected);
        Num back;
        size_t read = 0;
        ASSERT_TRUE(bignum_from_der_integer(&back, out, position, &read));
        EXPECT_EQ(read, position);
        EXPECT_EQ(bignum_compare(&back, &a), 0);
        read = 0;
        EXPECT_FALSE(bignum_from_der_integer(&back, out, position - 1, &read));
    }
    EXPECT_EQ(bignum_der_size(&a), 4u);
    uint8_t small[3];
    size_t position = 0;
    EXPECT_FALSE(bignum_write_der_integer(small, sizeof small, &position, &a, 0));
    const uint8_t sequence[] = {0x30, 0x01, 0x05};
    EXPECT_FALSE(bignum_from_der_integer(&a, sequence, sizeof sequence, &position));

    setWords(&a, {0x010203});
    uint8_t two[2];
    // A short output keeps the low bytes, dropping the leading 01; a long one is filled with zeros
    // in front.
    bignum_to_bytes(two, 2, &a);
    EXPECT_EQ(Bytes(two, two + 2), (Bytes{0x02, 0x03}));
    uint8_t five[5];
    bignum_to_bytes(five, 5, &a);
    EXPECT_EQ(Bytes(five, five + 5), (Bytes{0, 0, 1, 2, 3}));
}

TEST(BignumConversions, SetBytesIntoABorrowedNumber) {
    Num owner;
    setWords(&owner, {1});
    bignum view;
    bignum_init(&view);
    ASSERT_EQ(bignum_view(&view, owner.get(), 0, -1), 0);
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(bignum_set_bytes(&view, 9, nine), 3);
    EXPECT_EQ(bignum_set_bytes(&view, 8, nine), 0);
    EXPECT_EQ(owner.get()->words[0], 0x0102030405060708ull);
    bignum_free(&view);
    // Releasing a view must leave the words alone, since owner still holds them and frees them
    // itself.
    EXPECT_EQ(owner.get()->words[0], 0x0102030405060708ull);
}

}  // namespace
