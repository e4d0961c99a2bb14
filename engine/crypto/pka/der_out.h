#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/bignum/bignum.h"

// A forward-only DER writer for key encodings whose sizes are worked out
// first: every write checks the room left and a single failure sticks.
struct der_out {
    uint8_t* out;
    size_t capacity;
    size_t position = 0;
    bool ok = true;

    static size_t header(size_t content) { return asn1_write_tag_length(static_cast<uint32_t>(content), 0, nullptr); }
    static size_t element(size_t content) { return header(content) + content; }
    static size_t integer(const bignum* n, size_t minimum = 0) {
        const size_t content = bignum_der_content_size(n);
        return element(content < minimum ? minimum : content);
    }

    void tag(uint8_t tagOctet, size_t content) {
        const size_t size = header(content);
        if (!room(size)) return;
        asn1_write_tag_length(static_cast<uint32_t>(content), tagOctet, out + position);
        position += size;
    }
    void bytes(const uint8_t* data, size_t length) {
        if (!room(length)) return;
        std::memcpy(out + position, data, length);
        position += length;
    }
    void number(const bignum* n, size_t minimum = 0) {
        if (ok && !bignum_write_der_integer(out, capacity, &position, n, minimum)) ok = false;
    }

private:
    bool room(size_t n) {
        if (!ok || !out || capacity - position < n || position > capacity) ok = false;
        return ok;
    }
};

// Content bytes of the algorithm OIDs of the key encodings.
inline constexpr uint8_t kOidRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
inline constexpr uint8_t kOidDsa[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
inline constexpr uint8_t kOidDhPublicNumber[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};
