// DER elements of any shape: every element is parsed, constructed ones are
// walked, and primitive ones go through the decoder their tag asks for.
#include <cstddef>
#include <cstdint>

#include "engine/crypto/asn1/asn1.h"

namespace {

// Bounds the recursion of walk: a constructed element met at depth 64 is still parsed, but its
// content is not entered.
constexpr int kMaxDepth = 64;

void decodePrimitive(const asn1_element& element) {
    const uint8_t* start = element.start;
    const size_t total = element.total;
    switch (element.tag) {
        case 0x02: {
            asn1_element integer;
            if (asn1_decode_integer(&integer, start, total, nullptr, nullptr) == 0) {
                // Starts at zero so that the comparison has a defined operand even if the
                // conversion stores nothing.
                uint32_t value = 0;
                asn1_integer_value(&integer, &value);
                asn1_integer_compare(&integer, value);
            }
            break;
        }
        case 0x03: {
            asn1_element bits;
            asn1_decode_bit_string(&bits, start, total, nullptr, nullptr);
            break;
        }
        case 0x06: {
            asn1_oid oid;
            // Initialised before decoding because asn1_element_free below also runs when the
            // decode fails.
            asn1_pair_init(&oid);
            if (asn1_decode_oid(&oid, start, total, nullptr, nullptr) == 0) {
                // The text a decoded OID gives must encode again.
                uint8_t encoded[kAsn1OidTextCapacity];
                size_t capacity = sizeof encoded;
                asn1_oid_from_text(encoded, &capacity, oid.text);
            }
            asn1_element_free(&oid);
            break;
        }
        case 0x17:
        case 0x18: {
            asn1_time time;
            asn1_decode_time(&time, start, total, nullptr, nullptr);
            break;
        }
        default:
            break;
    }
}

// Siblings are handled by the loop, nested content by recursion. A parse error ends only the
// current level: the caller goes on with its next sibling.
void walk(const uint8_t* data, size_t length, int depth) {
    while (length > 0) {
        asn1_element element;
        const uint8_t* next = nullptr;
        size_t remaining = 0;
        if (asn1_parse_element(&element, data, length, &next, &remaining, -1) != 0) return;
        if (asn1_is_context(&element)) asn1_context_number(&element);
        // Bit 0x20 marks a constructed element: a SEQUENCE, 0x30, has it and is walked, while an
        // INTEGER, 0x02, goes to decodePrimitive.
        if (element.tag & 0x20) {
            if (depth < kMaxDepth) walk(element.content, element.length, depth + 1);
            // Tried on constructed elements of any tag, so the decoder also meets shapes that are
            // no algorithm identifier; the release follows a failed decode as well.
            asn1_algorithm_id alg;
            asn1_algorithm_id_init(&alg);
            asn1_decode_algorithm_id(&alg, element.start, element.total, nullptr, nullptr);
            asn1_algorithm_id_free(&alg);
        } else {
            decodePrimitive(element);
        }
        data = next;
        length = remaining;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk(data, size, 0);
    char text[kAsn1OidTextCapacity];
    // The raw input is also converted as OID bytes, without first having to parse as a 0x06
    // element.
    asn1_oid_to_text(text, data, size);
    return 0;
}
