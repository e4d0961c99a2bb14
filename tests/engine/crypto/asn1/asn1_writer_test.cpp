/*
 * Checks the DER writer, which works in two phases: the setters fix an element's tag and length
 * and return its encoded size, then asn1_encode writes the header into a buffer and later calls
 * fill in the content through the element itself. Expected bytes are spelled out by hand. The last
 * test covers hex formatting with a separator and with output buffers that are too small.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/crypto/asn1/asn1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The totals change where the length field grows: 127 takes one length byte (2 + 127 = 129), 128
// takes two (3 + 128 = 131), 256 takes three and 65536 takes four (5 + 65536 = 65541).
TEST(Asn1Writer, HeaderSizes) {
    struct Case {
        uint32_t length, total;
    };
    for (const Case& c :
         {Case{0, 2}, Case{127, 129}, Case{128, 131}, Case{255, 258}, Case{256, 260}, Case{65536, 65541}}) {
        asn1_element element{};
        EXPECT_EQ(asn1_set_header(&element, 0x04, c.length), c.total) << c.length;
        // With a null output the call only returns the header size, so 128 must give 131 - 128 =
        // 3.
        EXPECT_EQ(asn1_write_tag_length(c.length, 0x04, nullptr), c.total - c.length);
    }
    uint8_t out[6];
    EXPECT_EQ(asn1_write_tag_length(256, 0x30, out), 4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x30, 0x82, 0x01, 0x00}));
}

TEST(Asn1Writer, SmallIntegersNeverEncodeNegative) {
    struct Case {
        uint32_t value;
        Bytes encoded;
    };
    // A DER INTEGER is signed, so a value whose top bit is set needs a leading zero byte: 0x7F
    // stays at one content byte, 0x80 becomes 00 80 and 0xFFFFFFFF takes five.
    const Case cases[] = {
        {0, {0x02, 0x01, 0x00}},
        {2, {0x02, 0x01, 0x02}},
        {0x7F, {0x02, 0x01, 0x7F}},
        {0x80, {0x02, 0x02, 0x00, 0x80}},
        {0x1234, {0x02, 0x02, 0x12, 0x34}},
        {0xFFFFFFFF, {0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        asn1_element element{};
        const uint32_t total = asn1_set_small_integer(&element, c.value);
        ASSERT_EQ(total, c.encoded.size());
        Bytes out(total);
        // The 2 is the header alone. The write on the next line gets no buffer, so it depends on
        // this call having tied the element to its place in out.
        ASSERT_EQ(asn1_encode(&element, out.data(), out.size(), nullptr), 2u);
        ASSERT_EQ(asn1_write_small_integer(&element), 0);
        EXPECT_EQ(out, c.encoded) << c.value;
        asn1_element back{};
        uint32_t value = 0;
        ASSERT_EQ(asn1_decode_integer(&back, out.data(), out.size(), nullptr, nullptr), 0);
        EXPECT_EQ(asn1_integer_compare(&back, c.value), 0);
        // asn1_integer_value is asked only for contents of up to four bytes; the compare above
        // also covers longer ones.
        if (back.length <= 4) {
            EXPECT_EQ(asn1_integer_value(&back, &value), 0);
            EXPECT_EQ(value, c.value);
        }
    }
}

// Lays out SEQUENCE { INTEGER 1, OID 1.2.840.113549.1.1.1, BIT STRING 'AB' } and fills it.
TEST(Asn1Writer, LayoutThenFill) {
    asn1_element sequence{}, version{}, bits{};
    asn1_oid oid;
    asn1_pair_init(&oid);
    // The sizes add up to 3 + 11 + 4 = 18 (0x12), so the sequence takes 20 bytes with its own
    // header. The 1 given for the bit string is the payload without its unused-bits byte.
    const uint32_t content = asn1_set_small_integer(&version, 1) + asn1_set_oid(&oid, "1.2.840.113549.1.1.1") +
                             asn1_set_bit_string_header(&bits, 1);
    const uint32_t total = asn1_set_header(&sequence, 0x30, content);
    Bytes out(total);
    size_t position = 0;
    ASSERT_EQ(asn1_encode(&sequence, out.data(), out.size(), &position), 2u);
    // The position moves past the whole element although only the two header bytes were written;
    // the content is still to be filled.
    EXPECT_EQ(position, total);
    // The three children share this offset, so each lands right behind the one before. They are
    // placed in sequence.content, which is why the sequence has to be encoded first.
    size_t inner = 0;
    ASSERT_GT(asn1_encode(&version, sequence.content, sequence.length, &inner), 0u);
    ASSERT_GT(asn1_encode(&oid.element, sequence.content, sequence.length, &inner), 0u);
    // Three bytes are written here: tag, length and the unused-bits count of 00.
    ASSERT_EQ(asn1_encode_bit_string(&bits, sequence.content, sequence.length, &inner), 3u);
    EXPECT_EQ(inner, sequence.length);
    const uint8_t payload = 0xAB;
    ASSERT_EQ(asn1_write_small_integer(&version), 0);
    ASSERT_EQ(asn1_write_oid(&oid), 0);
    // The content size has to equal the size laid out earlier: two bytes for a one-byte bit string
    // give 8, and the right size still works afterwards.
    EXPECT_EQ(asn1_set_content(&bits, &payload, 2), 8);
    ASSERT_EQ(asn1_set_content(&bits, &payload, 1), 0);
    const Bytes expected = {0x30, 0x12, 0x02, 0x01, 0x01, 0x06, 0x09, 0x2A, 0x86, 0x48,
                            0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x03, 0x02, 0x00, 0xAB};
    EXPECT_EQ(out, expected);
    // An element that does not fit leaves the position alone.
    size_t full = out.size() - 1;
    // One byte is left and the INTEGER needs three.
    EXPECT_EQ(asn1_encode(&version, out.data(), out.size(), &full), 0u);
    EXPECT_EQ(full, out.size() - 1);
    EXPECT_EQ(asn1_encode(&sequence, out.data(), out.size() + 1, nullptr), 0u);
    asn1_element unset{};
    // This element was never encoded into a buffer, so there is no place for content, not even for
    // zero bytes.
    EXPECT_EQ(asn1_set_content(&unset, &payload, 0), 8);
    asn1_oid bad;
    asn1_pair_init(&bad);
    EXPECT_EQ(asn1_set_oid(&bad, "1.x"), 0u);
    EXPECT_EQ(asn1_write_oid(&bad), 8);
}

TEST(Asn1Writer, HexFormatting) {
    char out[16];
    const uint8_t bytes[] = {0x0A, 0xFF};
    // The result counts the input bytes formatted, not the characters written.
    EXPECT_EQ(hex_format_bytes(out, sizeof out, bytes, 2, ':'), 2u);
    EXPECT_STREQ(out, "0A:FF:");
    EXPECT_EQ(hex_format_bytes(out, sizeof out, bytes, 2, 0), 2u);
    EXPECT_STREQ(out, "0AFF");
    // Both groups with their separators and the terminator need 7 characters. Six hold only the
    // first group, and no half group is written.
    EXPECT_EQ(hex_format_bytes(out, 6, bytes, 2, ':'), 1u);
    EXPECT_STREQ(out, "0A:");
    EXPECT_EQ(hex_format_bytes(out, 2, bytes, 2, ':'), 0u);
    EXPECT_STREQ(out, "");
}

}  // namespace
