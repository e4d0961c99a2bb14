#pragma once

#include <cstddef>
#include <cstdint>

// DER reading and writing on caller-owned buffers. Decoded records point into
// their input; only OID records own a heap string (released by
// asn1_element_free). Result codes: 0 success, 8 content of another length or
// OID text that cannot be made, 10 element runs past the input or data left
// over, 11 unexpected tag, 12 malformed element, 13 OID name path mismatch,
// 15 algorithm OID not in the table.

// Indefinite-length elements nest at most this deep; deeper input gives 12.
inline constexpr int kAsn1MaxIndefiniteDepth = 32;

struct asn1_element {
    uint8_t tag;
    uint32_t length;   // content length
    uint8_t* content;  // into the input (never written through by readers) or the output buffer
    const uint8_t* start;
    uint32_t total;  // encoded size, header included
    uint8_t indefinite;
    uint8_t unused_bits;       // BIT STRING unused bits; version number of a decoded TBSCertificate
    uint8_t small_integer[5];  // content kept by asn1_set_small_integer for asn1_write_small_integer
};

struct asn1_oid {
    asn1_element element;
    char* text;               // dotted text of a decoded OID (heap, owned)
    const char* encode_text;  // dotted text of an OID being written (borrowed)
};

struct oid_entry;

struct asn1_algorithm_id {
    asn1_element outer;
    asn1_oid oid;
    asn1_element params;
    const oid_entry* entry;
};

struct asn1_time {
    asn1_element element;
    int32_t year, month, day, hour, minute, second;
};

void asn1_element_init(asn1_element* element);
void asn1_pair_init(asn1_oid* oid);
void asn1_algorithm_id_init(asn1_algorithm_id* alg);
void asn1_element_free(asn1_oid* oid);
void asn1_algorithm_id_free(asn1_algorithm_id* alg);

// Reading. next and remaining may be null; expected tag -1 accepts any tag,
// otherwise the tag octet or its low five bits must equal it.
int asn1_parse_element(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next,
                       size_t* remaining, int expected_tag);
int asn1_decode_integer(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next,
                        size_t* remaining);
int asn1_decode_bit_string(asn1_element* element, const uint8_t* data, size_t length, const uint8_t** next,
                           size_t* remaining);
int asn1_decode_oid(asn1_oid* oid, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining);
int asn1_decode_algorithm_id(asn1_algorithm_id* alg, const uint8_t* data, size_t length, const uint8_t** next,
                             size_t* remaining);
int asn1_decode_time(asn1_time* time, const uint8_t* data, size_t length, const uint8_t** next, size_t* remaining);

// First up to four content bytes, big-endian; 1 when the INTEGER is longer.
int asn1_integer_value(const asn1_element* integer, uint32_t* value);
// 1, 0 or -1 as the unsigned INTEGER is greater than, equal to or less than value.
int asn1_integer_compare(const asn1_element* integer, uint32_t value);
bool asn1_is_context(const asn1_element* element);
int asn1_context_number(const asn1_element* element);

// Writing: size each element, lay it out in a buffer, then fill it.
uint32_t asn1_set_header(asn1_element* element, uint8_t tag, uint32_t length);
uint32_t asn1_set_bit_string_header(asn1_element* element, uint32_t byte_count);
uint32_t asn1_set_small_integer(asn1_element* element, uint32_t value);
// Returns the total size, or 0 when the text is not a valid OID.
uint32_t asn1_set_oid(asn1_oid* oid, const char* dotted_text);
// Returns the header size (0 when the element does not fit). With a position the
// element goes there and the position advances; without, the buffer must be the element.
uint32_t asn1_encode(asn1_element* element, uint8_t* buffer, size_t buffer_length, size_t* position);
// The same for a BIT STRING: also writes the unused-bits octet 0 and leaves the
// content behind it; returns the bytes written in front of the content.
uint32_t asn1_encode_bit_string(asn1_element* element, uint8_t* buffer, size_t buffer_length, size_t* position);
int asn1_set_content(asn1_element* element, const void* source, size_t length);
int asn1_write_small_integer(asn1_element* element);
int asn1_write_oid(asn1_oid* oid);
// Writes tag and DER length to output (only counts with none); returns the header size.
uint32_t asn1_write_tag_length(uint32_t length, uint8_t tag, uint8_t* output);

// OIDs. output holds at least kAsn1OidTextCapacity bytes.
inline constexpr size_t kAsn1OidTextCapacity = 256;
char* asn1_oid_to_text(char* output, const uint8_t* content, size_t length);
// Content length, or -1: when capacity is too small the needed size is stored;
// when the text is not an OID, 0 is stored.
int asn1_oid_from_text(uint8_t* output, size_t* capacity, const char* dotted_text);

// Two upper-case hex digits and the separator (none when 0) per byte, zero-terminated.
size_t hex_format_bytes(char* output, size_t capacity, const uint8_t* bytes, size_t count, char separator);
