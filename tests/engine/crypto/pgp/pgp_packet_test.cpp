/*
 * Tests the packet layer: reading and writing headers, stepping from packet to packet and the
 * callback walk of cPacket. Tables of octets cover the new and old length forms with their errors,
 * and a written packet is read back. The stepping and walking tests then use short streams with an
 * indeterminate length, a partial body, trailing octets or a cut end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/crypto/pgp/pgp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct HeaderRead {
    int rc;
    uint8_t tag;
    int32_t header, body;
    uint8_t partial;
};

// partial goes both ways: on input it says that the chunk before was partial, so the data starts
// with a length and no tag octet; on output it says whether more chunks follow.
HeaderRead readHeader(const Bytes& data, uint8_t partial = 0) {
    HeaderRead r{};
    r.partial = partial;
    r.rc =
        pgp_read_packet_header(&r.tag, &r.header, &r.body, &r.partial, data.data(), static_cast<int32_t>(data.size()));
    return r;
}

// Adds as many filler octets as the header promises, or one fewer in the overrun cases.
Bytes withBody(Bytes header, size_t body) {
    header.resize(header.size() + body, 0xAB);
    return header;
}

// Two length octets 0xDF 0x00 mean (0xDF - 0xC0) * 256 + 0 + 192 = 8128. A partial length 0xEA
// means 2 to the power of 0xEA & 0x1F, which is 1024. In the old format 0x99 holds tag 6 in bits 2
// to 5 and the length type in the low two bits; type 3, as in 0x8B, is indeterminate and reads as
// -1.
TEST(PgpPacketHeader, ReadsEveryLengthForm) {
    struct Case {
        const char* name;
        Bytes data;
        uint8_t partialIn;
        HeaderRead expected;
    } cases[] = {
        {"one octet", withBody({0xC2, 100}, 100), 0, {0, 2, 2, 100, 0}},
        {"two octets", withBody({0xC3, 0xDF, 0x00}, 8128), 0, {0, 3, 3, 8128, 0}},
        {"five octets", withBody({0xC5, 0xFF, 0, 0, 0x20, 0xBF}, 8383), 0, {0, 5, 6, 8383, 0}},
        {"partial chunk", withBody({0xC3, 0xEA}, 1024), 0, {0, 3, 2, 1024, 1}},
        {"continuation", withBody({0x10}, 16), 1, {0, 0, 1, 16, 0}},
        {"old one octet", withBody({0x88, 3}, 3), 0, {0, 2, 2, 3, 0}},
        {"old two octets", withBody({0x99, 0x01, 0x00}, 256), 0, {0, 6, 3, 256, 0}},
        {"old indeterminate", {0x8B}, 0, {0, 2, 1, -1, 0}},
        {"empty", {}, 0, {29, 0, 0, 0, 0}},
        {"no bit 7", {0x42, 0}, 0, {36, 0, 0, 0, 0}},
        {"old overrun", withBody({0x88, 5}, 4), 0, {36, 0, 0, 0, 0}},
        {"old length cut", {0x89, 0x01}, 0, {36, 0, 0, 0, 0}},
        {"new overrun", withBody({0xC2, 100}, 99), 0, {38, 0, 0, 0, 0}},
        {"new length cut", {0xC2, 0xFF, 0, 0}, 0, {38, 0, 0, 0, 0}},
        {"huge five octets", {0xC2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 0, {38, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const HeaderRead r = readHeader(c.data, c.partialIn);
        EXPECT_EQ(r.rc, c.expected.rc) << c.name;
        // After an error only the code counts; the zeros in those rows are not compared.
        if (r.rc || c.expected.rc) continue;
        EXPECT_EQ(r.tag, c.expected.tag) << c.name;
        EXPECT_EQ(r.header, c.expected.header) << c.name;
        EXPECT_EQ(r.body, c.expected.body) << c.name;
        EXPECT_EQ(r.partial, c.expected.partial) << c.name;
    }
}

// Asks for the size first, then writes, and returns the header alone by cutting the body off the
// end. A refused input leaves its code in *rc and gives an empty result.
Bytes writeHeader(uint8_t tag, uint16_t bodyLength, int partial, int oldFormat, int* rc) {
    Bytes body(bodyLength, 0x5C);
    int32_t capacity = 0;
    *rc = pgp_write_packet_header(nullptr, &capacity, tag, body.data(), bodyLength, partial, oldFormat);
    if (*rc != 1) return {};
    // A header takes at most six octets: the tag and a five-octet length. The check also keeps the
    // write inside out, as long as no case has a body above 8383.
    if (capacity < bodyLength || capacity > bodyLength + 6) return {};
    uint8_t out[6 + 8383];
    *rc = pgp_write_packet_header(out, &capacity, tag, body.data(), bodyLength, partial, oldFormat);
    return Bytes(out, out + (capacity - bodyLength));
}

// The rows sit on the limits of each form. 8382 is the last two-octet length: 8382 - 192 = 8190 =
// 31 * 256 + 254, giving 0xDF 0xFE. A partial chunk has to be a power of two from 512 up, so 1000
// and 256 are refused, and 512 gives 0xE0 + 9. Tag 0 with partial writes a continuation, without a
// tag octet. Tag 64 exceeds the six tag bits of the new format, 16 the four of the old.
TEST(PgpPacketHeader, WritesLengthForms) {
    struct Case {
        uint8_t tag;
        uint16_t length;
        int partial, oldFormat;
        int rc;
        Bytes header;
    } cases[] = {
        {3, 191, 0, 0, 0, {0xC3, 191}},
        {3, 192, 0, 0, 0, {0xC3, 0xC0, 0x00}},
        {3, 8382, 0, 0, 0, {0xC3, 0xDF, 0xFE}},
        {3, 8383, 0, 0, 0, {0xC3, 0xFF, 0x00, 0x00, 0x20, 0xBF}},
        {9, 512, 1, 0, 0, {0xC9, 0xE9}},
        {0, 512, 1, 0, 0, {0xE9}},
        {9, 1000, 1, 0, 36, {}},
        {9, 256, 1, 0, 36, {}},
        {2, 10, 0, 1, 0, {0x8B}},
        {2, 10, 1, 1, 29, {}},
        {64, 10, 0, 0, 36, {}},
        {16, 10, 0, 1, 36, {}},
    };
    for (const Case& c : cases) {
        int rc = -1;
        const Bytes header = writeHeader(c.tag, c.length, c.partial, c.oldFormat, &rc);
        EXPECT_EQ(rc, c.rc) << int(c.tag) << " " << c.length;
        if (rc == 0) {
            EXPECT_EQ(header, c.header) << int(c.tag) << " " << c.length;
        }
    }
}

TEST(PgpPacketHeader, WritingReadsBackAndKeepsABodyInPlace) {
    // The body already lies where it belongs, behind a tag and one length octet, which is enough
    // for 100. The writer gets a source inside its own target and must leave it intact.
    Bytes buffer(2 + 100);
    for (size_t i = 0; i < 100; ++i) buffer[2 + i] = static_cast<uint8_t>(i);
    int32_t capacity = static_cast<int32_t>(buffer.size());
    ASSERT_EQ(pgp_write_packet_header(buffer.data(), &capacity, 13, buffer.data() + 2, 100, 0, 0), 0);
    EXPECT_EQ(capacity, 102);
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0, offset = 0;
    ASSERT_EQ(pgp_next_packet(&tag, &body, &bodyLength, buffer.data(), capacity, &offset), 0);
    EXPECT_EQ(tag, 13);
    EXPECT_EQ(bodyLength, 100);
    EXPECT_EQ(body[99], 99);
    EXPECT_EQ(offset, 102);
    // An offset exactly at the end gives 29, the code for no more data, unlike the 38 for an
    // offset past it.
    EXPECT_EQ(pgp_next_packet(&tag, &body, &bodyLength, buffer.data(), capacity, &offset), 29);
}

TEST(PgpPacketHeader, NextPacketBoundsAndIndeterminate) {
    const Bytes data = {0xC2, 2, 1, 2, 0x8B, 7, 7};
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    int32_t length = 0, offset = 0;
    ASSERT_EQ(pgp_next_packet(&tag, &body, &length, data.data(), 7, &offset), 0);
    EXPECT_EQ(offset, 4);
    ASSERT_EQ(pgp_next_packet(&tag, &body, &length, data.data(), 7, &offset), 0);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(length, -1);
    // The offset stays at the header, since the end of this packet is unknown; a caller that loops
    // has to stop here.
    EXPECT_EQ(offset, 4);
    offset = 8;
    EXPECT_EQ(pgp_next_packet(&tag, &body, &length, data.data(), 7, &offset), 38);
    // The first packet needs four octets but only three are given. A null offset is accepted.
    EXPECT_EQ(pgp_next_packet(&tag, &body, &length, data.data(), 3, nullptr), 38);
}

// A walk over a key ring must end: an indeterminate length (old format) takes
// the rest of the data instead of leaving the offset where it was.
TEST(PgpPacketHeader, SequenceWalkTakesAnIndeterminateLengthToTheEnd) {
    const Bytes data = {0xC2, 2, 1, 2, 0x8B, 7, 7};
    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    int32_t length = 0, offset = 0;
    ASSERT_EQ(pgp_next_packet_in_sequence(&tag, &body, &length, data.data(), 7, &offset), 0);
    EXPECT_EQ(offset, 4);
    ASSERT_EQ(pgp_next_packet_in_sequence(&tag, &body, &length, data.data(), 7, &offset), 0);
    EXPECT_EQ(tag, 2);
    // The header at offset 4 is one octet, so the body is the two octets from 5 to the end at 7.
    EXPECT_EQ(length, 2);
    EXPECT_EQ(body, data.data() + 5);
    EXPECT_EQ(offset, 7);
    EXPECT_NE(pgp_next_packet_in_sequence(&tag, &body, &length, data.data(), 7, &offset), 0);
}

// Records each packet that the walk reports. The default -1 matches no tag, so without settings it
// neither sets found nor stops the walk.
class Collector final : public cPacket {
public:
    int onPacket() override {
        tags.push_back(tag);
        lengths.push_back(bodyLength);
        if (tag == markFound) found = 1;
        // Anything but 0 ends the walk and becomes the result of parse. The packet is recorded
        // before that, so the one that stops is in the lists too.
        return tag == failOn ? 77 : 0;
    }
    std::vector<int> tags, lengths;
    int markFound = -1, failOn = -1;
};

TEST(PgpPacketWalk, FiltersPartialBodiesAndTrailingData) {
    // tag 13 (3 bytes), tag 11 partial: 512-byte chunk + 4-byte last chunk, tag 2 (1 byte).
    Bytes data = {0xCD, 3, 'a', 'b', 'c', 0xCB, 0xE9};
    data.resize(data.size() + 512, 0x11);
    data.insert(data.end(), {4, 1, 2, 3, 4, 0xC2, 1, 9});
    {
        Collector all;
        EXPECT_EQ(all.parse(data.data(), static_cast<int32_t>(data.size())), 0);
        EXPECT_EQ(all.tags, (std::vector<int>{13, 11, 2}));
        // The partial packet is reported once, with its first chunk of 512 and not the full 516;
        // the last chunk is passed over.
        EXPECT_EQ(all.lengths, (std::vector<int>{3, 512, 1}));
    }
    {
        Collector some;
        // A packet passes if its tag equals either filter, and the order stays that of the data,
        // 13 before 2.
        some.filter1 = 2;
        some.filter2 = 13;
        EXPECT_EQ(some.parse(data.data(), static_cast<int32_t>(data.size())), 0);
        EXPECT_EQ(some.tags, (std::vector<int>{13, 2}));
    }
    {
        Collector stops;
        stops.failOn = 11;
        EXPECT_EQ(stops.parse(data.data(), static_cast<int32_t>(data.size())), 77);
        EXPECT_EQ(stops.tags.size(), 2u);
    }
    Bytes trailing = data;
    // 0x00 has no bit 7, so the walk fails with 36 behind the last packet. Once a callback has set
    // found, the same octets are tolerated and parse gives 0.
    trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
    {
        Collector notFound;
        EXPECT_EQ(notFound.parse(trailing.data(), static_cast<int32_t>(trailing.size())), 36);
        Collector found;
        found.markFound = 2;
        EXPECT_EQ(found.parse(trailing.data(), static_cast<int32_t>(trailing.size())), 0);
    }
    // Leaves the last chunk with two of its four octets, so the cut is noticed while the partial
    // body is being passed over.
    Bytes truncated(data.begin(), data.end() - 5);
    Collector cut;
    EXPECT_EQ(cut.parse(truncated.data(), static_cast<int32_t>(truncated.size())), 38);
}

}  // namespace
