/*
 * Builds DER in two passes over the same element records. The set functions fix tag, length and
 * total size, so a caller can add up totals and allocate. asn1_encode then writes the header into
 * the buffer and points content behind it, after which the content functions copy the bytes in.
 * Until asn1_encode has run, content is null and those functions return 8.
 */
#include <cstring>

#include "engine/crypto/asn1/asn1.h"

namespace {

// Counts the octets after the first length octet: 127 needs none, 128 one and 256 two.
uint32_t lengthOctetCount(uint32_t length) {
    if (length < 128) return 0;
    uint32_t count = 0;
    for (uint64_t v = length; v; v >>= 8) ++count;
    return count;
}

}  // namespace

uint32_t asn1_write_tag_length(uint32_t length, uint8_t tag, uint8_t* output) {
    const uint32_t count = lengthOctetCount(length);
    if (output) {
        output[0] = tag;
        if (count == 0) {
            output[1] = static_cast<uint8_t>(length);
        } else {
            // Long form: length 300 is written as 82 01 2C.
            output[1] = static_cast<uint8_t>(0x80 | count);
            for (uint32_t i = 0; i < count; ++i) output[2 + i] = static_cast<uint8_t>(length >> (8 * (count - 1 - i)));
        }
    }
    return 2 + count;
}

uint32_t asn1_set_header(asn1_element* element, uint8_t tag, uint32_t length) {
    const uint64_t total = uint64_t{length} + 2 + lengthOctetCount(length);
    element->tag = tag;
    element->length = length;
    element->content = nullptr;
    element->start = nullptr;
    element->indefinite = 0;
    // A total of 0 marks an element too large to encode; asn1_encode refuses it.
    element->total = total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
    return element->total;
}

uint32_t asn1_set_bit_string_header(asn1_element* element, uint32_t byte_count) {
    // Adding the unused-bits octet would wrap the length to 0.
    if (byte_count == UINT32_MAX) return 0;
    return asn1_set_header(element, 0x03, byte_count + 1);
}

// The content is the fewest big-endian bytes of the value, with a zero octet in
// front when the top bit is set, so the INTEGER always reads back as unsigned.
uint32_t asn1_set_small_integer(asn1_element* element, uint32_t value) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    // Stops at the last byte, so 0 still gets one content byte. 128 becomes 00 80, with length 2
    // and total 4.
    int first = 0;
    while (first < 3 && bytes[first] == 0) ++first;
    uint32_t length = 0;
    std::memset(element->small_integer, 0, sizeof(element->small_integer));
    if (bytes[first] & 0x80) element->small_integer[length++] = 0;
    for (int i = first; i < 4; ++i) element->small_integer[length++] = bytes[i];
    return asn1_set_header(element, 0x02, length);
}

uint32_t asn1_set_oid(asn1_oid* oid, const char* dotted_text) {
    oid->encode_text = nullptr;
    // Without an output buffer this call only measures the content.
    int length = dotted_text ? asn1_oid_from_text(nullptr, nullptr, dotted_text) : -1;
    if (length < 0) return 0;
    oid->encode_text = dotted_text;
    return asn1_set_header(&oid->element, 0x06, static_cast<uint32_t>(length));
}

uint32_t asn1_encode(asn1_element* element, uint8_t* buffer, size_t buffer_length, size_t* position) {
    if (!buffer || element->total == 0) return 0;
    size_t at = 0;
    if (position) {
        at = *position;
        // Testing the position first keeps the subtraction from wrapping.
        if (at > buffer_length || buffer_length - at < element->total) return 0;
    } else if (buffer_length != element->total) {
        return 0;
    }
    const uint32_t header = asn1_write_tag_length(element->length, element->tag, buffer + at);
    element->start = buffer + at;
    element->content = buffer + at + header;
    if (position) *position = at + element->total;
    return header;
}

uint32_t asn1_encode_bit_string(asn1_element* element, uint8_t* buffer, size_t buffer_length, size_t* position) {
    if (element->length == 0) return 0;
    const uint32_t header = asn1_encode(element, buffer, buffer_length, position);
    if (header == 0) return 0;
    element->content[0] = 0;
    element->content += 1;
    // The length now excludes the unused-bits octet, so asn1_set_content takes just the bit bytes.
    // The total still covers the whole element.
    element->length -= 1;
    return header + 1;
}

int asn1_set_content(asn1_element* element, const void* source, size_t length) {
    if (!element->content || length != element->length) return 8;
    if (length) std::memcpy(element->content, source, length);
    return 0;
}

int asn1_write_small_integer(asn1_element* element) {
    if (element->length > sizeof(element->small_integer)) return 8;
    return asn1_set_content(element, element->small_integer, element->length);
}

// Converts the text a second time, so the string given to asn1_set_oid must still be alive and
// unchanged.
int asn1_write_oid(asn1_oid* oid) {
    if (!oid->encode_text || !oid->element.content) return 8;
    size_t capacity = oid->element.length;
    int length = asn1_oid_from_text(oid->element.content, &capacity, oid->encode_text);
    if (length < 0 || static_cast<uint32_t>(length) != oid->element.length) return 8;
    return 0;
}
