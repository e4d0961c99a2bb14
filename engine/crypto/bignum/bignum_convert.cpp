/*
 * Moves big numbers between word buffers and three byte forms: plain big-endian, MPI with a 16-bit
 * bit count, and DER. Reading ends in bignum_set_bytes and writing in bignum_to_bytes; the code
 * around them handles headers and bounds. Functions that take a position advance it only on
 * success, so a caller can chain fields and stop at the first failure.
 */
#include <cstring>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/bignum/bignum.h"
#include "engine/crypto/bignum/bignum_words.h"

using namespace bignum_words;

// Null bytes give a zero number with room for n bytes, and n = 0 still yields one word.
int bignum_set_bytes(bignum* a, size_t n, const uint8_t* bytes) {
    const size_t wordsNeeded = n == 0 ? 1 : (n + 7) / 8;
    if (wordsNeeded > static_cast<size_t>(kBignumMaxWords)) return 2;
    const auto count = static_cast<int32_t>(wordsNeeded);
    // A borrowed view cannot be reallocated, so it must already be large enough; its surplus words
    // are zeroed below.
    if (a->borrowed) {
        if (!a->words || a->size < count) return 3;
    } else if (a->size != count || !a->words) {
        auto* fresh = static_cast<uint64_t*>(secure_alloc_zeroed(sizeof(uint64_t) * wordsNeeded));
        // The old words are released only after this succeeds, so running out of memory leaves the
        // number unchanged.
        if (!fresh) return 2;
        secure_free(a->words);
        a->words = fresh;
        a->size = count;
    }
    std::memset(a->words, 0, sizeof(uint64_t) * static_cast<size_t>(a->size));
    // The last byte is the least significant. With n = 9, bytes[8] becomes the low byte of word 0
    // and bytes[0] lands in word 1.
    if (bytes)
        for (size_t i = 0; i < n; ++i) a->words[i / 8] |= uint64_t{bytes[n - 1 - i]} << (8 * (i % 8));
    return 0;
}

int bignum_from_bytes(bignum* a, const uint8_t* bytes, size_t n) { return bignum_set_bytes(a, n, bytes); }

// Pads with leading zeros, so 0x0102 in four bytes is 00 00 01 02. If n is too small the high
// bytes are dropped, so callers size the buffer first.
void bignum_to_bytes(uint8_t* out, size_t n, const bignum* a) {
    const size_t available = static_cast<size_t>(significant(a)) * 8;
    for (size_t i = 0; i < n; ++i)
        out[n - 1 - i] = i < available ? static_cast<uint8_t>(a->words[i / 8] >> (8 * (i % 8))) : 0;
}

size_t bignum_from_mpi(bignum* a, const uint8_t* data, size_t available) {
    if (!data || available < 2) return 0;
    const size_t bits = (size_t{data[0]} << 8) | data[1];
    // The prefix counts bits, not bytes: 00 09 01 FF has 9 bits, hence two bytes, and reads as
    // 511.
    const size_t bytes = (bits + 7) / 8;
    if (available - 2 < bytes) return 0;
    if (bignum_set_bytes(a, bytes, data + 2) != 0) return 0;
    // At least 2 on success, even for a zero number, which leaves 0 free to mean failure.
    return 2 + bytes;
}

bool bignum_read_mpi(bignum* a, const uint8_t* data, size_t length, size_t* position) {
    // Checked first because the unsigned subtraction below would wrap.
    if (*position > length) return false;
    const size_t used = bignum_from_mpi(a, data + *position, length - *position);
    if (used == 0) return false;
    *position += used;
    return true;
}

size_t bignum_mpi_size(const bignum* a) { return 2 + (static_cast<size_t>(bignum_bit_length(a)) + 7) / 8; }

size_t bignum_to_mpi(uint8_t* out, size_t capacity, const bignum* a) {
    const size_t bits = static_cast<size_t>(bignum_bit_length(a));
    const size_t size = bignum_mpi_size(a);
    // The bit count must fit the two-byte prefix.
    if (bits > 0xFFFF || capacity < size || !out) return 0;
    out[0] = static_cast<uint8_t>(bits >> 8);
    out[1] = static_cast<uint8_t>(bits);
    bignum_to_bytes(out + 2, size - 2, a);
    return size;
}

bool bignum_write_mpi(uint8_t* out, size_t length, size_t* position, const bignum* a) {
    if (*position > length) return false;
    const size_t used = bignum_to_mpi(out + *position, length - *position, a);
    if (used == 0) return false;
    *position += used;
    return true;
}

// Leaves room for a clear sign bit: 127 takes one byte, 128 takes two (00 80), and zero takes one.
size_t bignum_der_content_size(const bignum* a) { return static_cast<size_t>(bignum_bit_length(a)) / 8 + 1; }

size_t bignum_der_size(const bignum* a) {
    const size_t content = bignum_der_content_size(a);
    return content + asn1_write_tag_length(static_cast<uint32_t>(content), 0x02, nullptr);
}

bool bignum_write_der_integer(uint8_t* out, size_t length, size_t* position, const bignum* a, size_t minimum) {
    size_t content = bignum_der_content_size(a);
    // A larger minimum gives a fixed-width field with leading zeros. It is applied before the
    // header is measured, since longer content can need a longer length field.
    if (content < minimum) content = minimum;
    if (content > UINT32_MAX || *position > length) return false;
    const uint32_t header = asn1_write_tag_length(static_cast<uint32_t>(content), 0x02, nullptr);
    if (length - *position < header + content) return false;
    asn1_write_tag_length(static_cast<uint32_t>(content), 0x02, out + *position);
    bignum_to_bytes(out + *position + header, content, a);
    *position += header + content;
    return true;
}

bool bignum_from_der_integer(bignum* a, const uint8_t* data, size_t length, size_t* position) {
    if (*position > length) return false;
    asn1_element element;
    if (asn1_parse_element(&element, data + *position, length - *position, nullptr, nullptr, -1) != 0) return false;
    // Accepts INTEGER, BIT STRING and OCTET STRING tags.
    if (element.tag != 0x02 && element.tag != 0x03 && element.tag != 0x04) return false;
    // The content is read as an unsigned magnitude, so a single FF gives 255, not -1.
    if (bignum_set_bytes(a, element.length, element.content) != 0) return false;
    *position += element.total;
    return true;
}
