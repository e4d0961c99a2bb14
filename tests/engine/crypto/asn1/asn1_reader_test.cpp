#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/crypto/asn1/asn1.h"

namespace {

using Bytes = std::vector<uint8_t>;

int parse(const Bytes& data, asn1_element* element, int expected = -1) {
    return asn1_parse_element(element, data.data(), data.size(), nullptr, nullptr, expected);
}

TEST(Asn1Reader, LengthForms) {
    struct Case {
        Bytes data;
        int rc;
        uint32_t length, total;
    };
    Bytes long84 = {0x04, 0x84, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};
    const Case cases[] = {
        {{0x04, 0x02, 0xAA, 0xBB}, 0, 2, 4},
        {long84, 0, 2, 8},
        {{0x04, 0x81, 0x01, 0xAA}, 0, 1, 4},
        {{0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, 12, 0, 0},
        {{0x04}, 10, 0, 0},
        {{0x04, 0x03, 0xAA}, 10, 0, 0},
        {{0x04, 0x82, 0x01}, 10, 0, 0},
        // A four-octet length near 2^32 must not wrap around the input size.
        {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, 10, 0, 0},
        {{0x30, 0x80, 0x02, 0x01, 0x05, 0x04, 0x00, 0x00, 0x00}, 0, 7, 9},
        {{0x30, 0x80, 0x02, 0x01, 0x05}, 10, 0, 0},
    };
    for (const Case& c : cases) {
        asn1_element element{};
        EXPECT_EQ(parse(c.data, &element), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(element.length, c.length);
            EXPECT_EQ(element.total, c.total);
        }
    }
    asn1_element element{};
    EXPECT_EQ(asn1_parse_element(&element, nullptr, 4, nullptr, nullptr, -1), 12);
}

TEST(Asn1Reader, IndefiniteNestingIsBounded) {
    // Each level costs two bytes; a deep pile must fail cleanly, not exhaust the stack.
    for (int depth : {kAsn1MaxIndefiniteDepth - 1, 100000}) {
        Bytes data;
        for (int i = 0; i < depth; ++i) data.insert(data.end(), {0x30, 0x80});
        for (int i = 0; i < depth; ++i) data.insert(data.end(), {0x00, 0x00});
        asn1_element element{};
        EXPECT_EQ(parse(data, &element), depth < kAsn1MaxIndefiniteDepth ? 0 : 12) << depth;
        if (depth < kAsn1MaxIndefiniteDepth) {
            EXPECT_EQ(element.total, data.size());
            EXPECT_EQ(element.indefinite, 1);
        }
    }
}

TEST(Asn1Reader, ExpectedTagAndFollowers) {
    const Bytes data = {0x30, 0x00, 0x31, 0x01, 0x00};
    asn1_element element{};
    const uint8_t* next = nullptr;
    size_t remaining = 0;
    EXPECT_EQ(asn1_parse_element(&element, data.data(), data.size(), &next, &remaining, 16), 0);
    EXPECT_EQ(next, data.data() + 2);
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(asn1_parse_element(&element, data.data(), data.size(), nullptr, nullptr, 48), 0);
    EXPECT_EQ(asn1_parse_element(&element, next, remaining, nullptr, nullptr, 48), 11);
    EXPECT_EQ(asn1_parse_element(&element, next, remaining, nullptr, nullptr, 17), 0);
}

TEST(Asn1Reader, Integers) {
    struct Case {
        Bytes data;
        int valueRc;
        uint32_t value;
        int compareWith5;
    };
    const Case cases[] = {
        {{0x02, 0x01, 0x05}, 0, 5, 0},
        {{0x02, 0x02, 0x00, 0x80}, 0, 0x80, 1},
        {{0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04}, 1, 0, -1},
        {{0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1, 0x01000000, 1},
    };
    for (const Case& c : cases) {
        asn1_element element{};
        ASSERT_EQ(asn1_decode_integer(&element, c.data.data(), c.data.size(), nullptr, nullptr), 0);
        uint32_t value = 0;
        EXPECT_EQ(asn1_integer_value(&element, &value), c.valueRc);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(asn1_integer_compare(&element, 5), c.compareWith5);
    }
    asn1_element element{};
    const Bytes context = {0x82, 0x01, 0x05};
    EXPECT_EQ(asn1_decode_integer(&element, context.data(), context.size(), nullptr, nullptr), 12);
}

TEST(Asn1Reader, BitStrings) {
    asn1_element element{};
    const Bytes withUnused = {0x03, 0x03, 0x04, 0xAB, 0xC0};
    ASSERT_EQ(asn1_decode_bit_string(&element, withUnused.data(), withUnused.size(), nullptr, nullptr), 0);
    EXPECT_EQ(element.unused_bits, 4);
    EXPECT_EQ(element.length, 2u);
    EXPECT_EQ(element.content[0], 0xAB);
    const Bytes noCount = {0x03, 0x02, 0x30, 0x00};
    ASSERT_EQ(asn1_decode_bit_string(&element, noCount.data(), noCount.size(), nullptr, nullptr), 0);
    EXPECT_EQ(element.unused_bits, 0);
    EXPECT_EQ(element.length, 2u);
    const Bytes octets = {0x04, 0x01, 0x00};
    EXPECT_EQ(asn1_decode_bit_string(&element, octets.data(), octets.size(), nullptr, nullptr), 12);
}

TEST(Asn1Reader, Times) {
    struct Case {
        std::string text;
        uint8_t tag;
        int rc;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    };
    const Case cases[] = {
        {"491231235958Z", 23, 0, 2049, 12, 31, 23, 59, 58},
        {"500102030405Z", 23, 0, 1950, 1, 2, 3, 4, 5},
        {"20501130235959Z", 24, 0, 2050, 11, 30, 23, 59, 59},
        {"50010100000Z", 23, 10},
        {"500101000000X", 23, 12},
        {"5001010000a0Z", 23, 12},
        {"1999123123595Z", 24, 10},
    };
    for (const Case& c : cases) {
        Bytes data = {c.tag, static_cast<uint8_t>(c.text.size())};
        data.insert(data.end(), c.text.begin(), c.text.end());
        asn1_time time{};
        EXPECT_EQ(asn1_decode_time(&time, data.data(), data.size(), nullptr, nullptr), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(std::vector<int>({time.year, time.month, time.day, time.hour, time.minute, time.second}),
                      std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second}));
        }
    }
}

TEST(Asn1Reader, AlgorithmIdentifiers) {
    asn1_algorithm_id alg;
    asn1_algorithm_id_init(&alg);
    // sha256WithRSAEncryption with NULL parameters.
    const Bytes sha256Rsa = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
    ASSERT_EQ(asn1_decode_algorithm_id(&alg, sha256Rsa.data(), sha256Rsa.size(), nullptr, nullptr), 0);
    EXPECT_STREQ(alg.oid.text, "1.2.840.113549.1.1.11");
    ASSERT_NE(alg.entry, nullptr);
    EXPECT_EQ(alg.params.tag, 0x05);
    Bytes extra = sha256Rsa;
    extra[1] += 2;
    extra.insert(extra.end(), {0x05, 0x00});
    EXPECT_EQ(asn1_decode_algorithm_id(&alg, extra.data(), extra.size(), nullptr, nullptr), 10);
    // 1.2.3.4 is not in the table.
    const Bytes unknown = {0x30, 0x05, 0x06, 0x03, 0x2A, 0x03, 0x04};
    EXPECT_EQ(asn1_decode_algorithm_id(&alg, unknown.data(), unknown.size(), nullptr, nullptr), 15);
    asn1_algorithm_id_free(&alg);
    EXPECT_EQ(alg.oid.text, nullptr);
}

}  // namespace
