/*
 * Turns DER bytes into records that point back into the caller's buffer, so the input must outlive
 * them. parseElement measures one element; the public decoders add a tag check and hand out the
 * position and byte count behind it for the next call. An algorithm identifier chains these steps:
 * outer sequence, OID, table lookup, optional parameters. An OID record must be initialised before
 * its first decode, because decoding releases the text it held.
 */
#include <cstdlib>
#include <cstring>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/asn1/oid_table.h"

void asn1_element_init(asn1_element* element) { std::memset(element, 0, sizeof(*element)); }

void asn1_pair_init(asn1_oid* oid) { std::memset(oid, 0, sizeof(*oid)); }

void asn1_algorithm_id_init(asn1_algorithm_id* alg) {
    asn1_element_init(&alg->outer);
    asn1_pair_init(&alg->oid);
    asn1_element_init(&alg->params);
    alg->entry = nullptr;
}

// Clearing the pointer lets a record be freed twice or decoded into again.
void asn1_element_free(asn1_oid* oid) {
    std::free(oid->text);
    oid->text = nullptr;
}

void asn1_algorithm_id_free(asn1_algorithm_id* alg) { asn1_element_free(&alg->oid); }

namespace {

// Lengths are summed in 64 bits so a crafted length can never wrap; the
// indefinite form recurses once per level and is bounded.
int parseElement(asn1_element* element, const uint8_t* data, size_t length, int depth) {
    if (!data) return 12;
    if (length < 2) return 10;
    const uint8_t tag = data[0];
    const uint8_t lengthOctet = data[1];
    // At most four length octets are accepted, since element lengths are kept in 32 bits.
    if (lengthOctet > 0x84) return 12;

    uint64_t contentLength = 0;
    uint64_t header = 2;
    bool indefinite = false;
    // The length is found by walking the nested elements. For 30 80 02 01 05 00 00 they measure 3
    // and 2, so the content length is 5 and the total 7: the end marker counts as content.
    if (lengthOctet == 0x80) {
        if (depth >= kAsn1MaxIndefiniteDepth) return 12;
        indefinite = true;
        size_t offset = 2;
        for (;;) {
            if (offset >= length) return 10;
            asn1_element nested;
            int rc = parseElement(&nested, data + offset, length - offset, depth + 1);
            if (rc) return rc;
            offset += nested.total;
            contentLength += nested.total;
            if (nested.tag == 0) break;
        }
    } else if (lengthOctet < 0x80) {
        contentLength = lengthOctet;
    } else {
        const unsigned count = lengthOctet & 0x7F;
        if (length < 2 + static_cast<size_t>(count)) return 10;
        // Big-endian: 82 01 00 gives 256 with a four-byte header.
        for (unsigned i = 0; i < count; ++i) contentLength = (contentLength << 8) | data[2 + i];
        header += count;
    }

    const uint64_t total = header + contentLength;
    // Also keeps the nested walk inside its input, because a nested total never exceeds the bytes
    // that were left.
    if (total > length || total > UINT32_MAX) return 10;

    element->tag = tag;
    element->length = static_cast<uint32_t>(contentLength);
    element->content = const_cast<uint8_t*>(data + header);
    element->start = data;
    element->total = static_cast<uint32_t>(total);
    element->indefinite = indefinite ? 1 : 0;
    element->unused_bits = 0;
    return 0;
}

void setFollowers(const asn1_element* element, size_t length, const uint8_t** next, size_t* remaining) {
    if (next) *next = element->start + element->total;
    if (remaining) *remaining = length - element->total;
}

// Unlike asn1_parse_element, this compares the whole tag octet and reports a mismatch as 12, not
// 11. The caller's record is written only on success.
int parseExactTag(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining,
                  uint8_t tag) {
    asn1_element parsed;
    int rc = parseElement(&parsed, data, length, 0);
    if (rc) return rc;
    if (parsed.tag != tag) return 12;
    *element = parsed;
    setFollowers(element, length, next, remaining);
    return 0;
}

int digitsValue(const uint8_t* text, int count, int32_t* value) {
    int32_t v = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return 12;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return 0;
}

}  // namespace

int asn1_parse_element(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next,
                       size_t* remaining, int expected_tag) {
    asn1_element parsed;
    int rc = parseElement(&parsed, data, length, 0);
    if (rc) return rc;
    // The low-bits match lets a caller pass 16 for a SEQUENCE, whose tag octet is 0x30.
    if (expected_tag != -1 && parsed.tag != expected_tag && (parsed.tag & 0x1F) != expected_tag) return 11;
    *element = parsed;
    setFollowers(element, length, next, remaining);
    return 0;
}

int asn1_decode_integer(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next,
                        size_t* remaining) {
    return parseExactTag(element, data, length, next, remaining, 0x02);
}

int asn1_decode_bit_string(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next,
                           size_t* remaining) {
    int rc = parseExactTag(element, data, length, next, remaining, 0x03);
    if (rc) return rc;
    // Moves content past the unused-bits octet. start and total stay as they are, so they still
    // describe the whole encoding. An empty string, or a first octet above 7, leaves the content
    // as parsed.
    if (element->length > 0 && element->content[0] <= 7) {
        element->unused_bits = element->content[0];
        element->content += 1;
        element->length -= 1;
    }
    return 0;
}

int asn1_decode_oid(asn1_oid* oid, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining) {
    asn1_element element;
    int rc = parseExactTag(&element, data, length, next, remaining, 0x06);
    if (rc) return rc;
    char text[kAsn1OidTextCapacity];
    if (!asn1_oid_to_text(text, element.content, element.length)) return 8;
    char* copy = strdup(text);
    if (!copy) return 8;
    // The old text is released only once its replacement exists, so a failed decode leaves the
    // record as it was.
    asn1_element_free(oid);
    oid->element = element;
    oid->text = copy;
    return 0;
}

int asn1_decode_algorithm_id(asn1_algorithm_id* alg, const uint8_t* data, size_t length, const uint8_t** next,
                             size_t* remaining) {
    asn1_element outer;
    int rc = asn1_parse_element(&outer, data, length, next, remaining, 16);
    if (rc) return rc;
    alg->outer = outer;
    const uint8_t* rest = nullptr;
    size_t restLength = 0;
    rc = asn1_decode_oid(&alg->oid, outer.content, outer.length, &rest, &restLength);
    if (rc) return rc;
    // On an unknown OID the decoded text stays in alg, which still has to be freed.
    alg->entry = oid_table_lookup(alg->oid.text);
    if (!alg->entry) return 15;
    asn1_element_init(&alg->params);
    if (restLength > 0) {
        size_t after = 0;
        rc = asn1_parse_element(&alg->params, rest, restLength, nullptr, &after, -1);
        if (rc) return rc;
        // The parameters must fill the rest of the sequence exactly.
        if (after != 0) return 10;
    }
    return 0;
}

int asn1_decode_time(asn1_time* time, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining) {
    asn1_element element;
    int rc = asn1_parse_element(&element, data, length, nullptr, nullptr, -1);
    if (rc) return rc;
    const bool utc = element.tag == 23;
    // Tag 23 is UTCTime, YYMMDDHHMMSSZ with 13 characters; other tags are read with a four-digit
    // year and 15 characters.
    const uint32_t expected = utc ? 13 : 15;
    if (element.length != expected) return 10;
    const uint8_t* text = element.content;
    if (text[expected - 1] != 'Z') return 12;
    int32_t year = 0;
    const int yearDigits = utc ? 2 : 4;
    if (digitsValue(text, yearDigits, &year)) return 12;
    // Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950.
    if (utc) year += year < 50 ? 2000 : 1900;
    int32_t fields[5];
    for (int i = 0; i < 5; ++i)
        if (digitsValue(text + yearDigits + 2 * i, 2, &fields[i])) return 12;
    time->element = element;
    time->year = year;
    time->month = fields[0];
    time->day = fields[1];
    time->hour = fields[2];
    time->minute = fields[3];
    time->second = fields[4];
    // The caller's position moves only after every field has been read.
    setFollowers(&element, length, next, remaining);
    return 0;
}

// A leading zero octet counts towards the four: 00 FF FF FF FF yields 0x00FFFFFF and returns 1.
int asn1_integer_value(const asn1_element* integer, uint32_t* value) {
    uint32_t v = 0;
    const uint32_t used = integer->length < 4 ? integer->length : 4;
    for (uint32_t i = 0; i < used; ++i) v = (v << 8) | integer->content[i];
    *value = v;
    return integer->length > 4 ? 1 : 0;
}

int asn1_integer_compare(const asn1_element* integer, uint32_t value) {
    const uint32_t n = integer->length;
    const uint32_t low = n < 4 ? n : 4;
    // A nonzero byte ahead of the last four already exceeds any 32-bit value. Leading zeros are
    // skipped, so 00 80 equals 128.
    for (uint32_t i = 0; i < n - low; ++i)
        if (integer->content[i] != 0) return 1;
    uint32_t v = 0;
    for (uint32_t i = n - low; i < n; ++i) v = (v << 8) | integer->content[i];
    return v > value ? 1 : (v < value ? -1 : 0);
}

bool asn1_is_context(const asn1_element* element) { return (element->tag & 0xC0) == 0x80; }

int asn1_context_number(const asn1_element* element) { return element->tag & 0x1F; }
