#include <cstdio>
#include <cstring>

#include "engine/crypto/asn1/asn1.h"

namespace {

constexpr uint64_t kArcLimit = uint64_t{1} << 28;
constexpr size_t kMaxOidContent = 256;
constexpr size_t kTextLimitBeforeArc = 245;

// Reads one base-128 subidentifier; false when it is cut off or too large.
bool readArc(const uint8_t* content, size_t length, size_t* offset, uint64_t* value) {
    uint64_t v = 0;
    while (*offset < length) {
        const uint8_t byte = content[(*offset)++];
        if (v >> 50) return false;
        v = (v << 7) | (byte & 0x7F);
        if (!(byte & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

size_t writeArc(uint8_t* out, uint64_t value) {
    uint8_t groups[10];
    size_t count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(groups[count - 1 - i] | (i + 1 < count ? 0x80 : 0));
    return count;
}

// Parses a decimal arc; advances text past it. False on anything but digits.
bool parseArc(const char** text, uint64_t* value) {
    const char* p = *text;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v >= kArcLimit) return false;
        ++p;
    }
    *text = p;
    *value = v;
    return true;
}

// Encodes into scratch; returns the length or -1 when the text is not an OID.
int encodeText(uint8_t* scratch, const char* text) {
    if (*text == '\0') return 0;
    uint64_t first = 0;
    uint64_t second = 0;
    if (!parseArc(&text, &first) || *text++ != '.' || !parseArc(&text, &second)) return -1;
    if (first > 2 || (first < 2 && second >= 40)) return -1;
    size_t length = writeArc(scratch, first * 40 + second);
    while (*text) {
        uint64_t arc = 0;
        if (*text++ != '.' || !parseArc(&text, &arc)) return -1;
        if (length + 4 > kMaxOidContent) return -1;
        length += writeArc(scratch + length, arc);
    }
    return static_cast<int>(length);
}

}  // namespace

char* asn1_oid_to_text(char* output, const uint8_t* content, size_t length) {
    if (!output || !content || length == 0) return nullptr;
    size_t offset = 0;
    uint64_t first = 0;
    if (!readArc(content, length, &offset, &first)) return nullptr;
    const uint64_t a = first < 40 ? 0 : (first < 80 ? 1 : 2);
    int used = std::snprintf(output, kAsn1OidTextCapacity, "%llu.%llu", static_cast<unsigned long long>(a),
                             static_cast<unsigned long long>(first - 40 * a));
    while (offset < length) {
        uint64_t arc = 0;
        if (static_cast<size_t>(used) > kTextLimitBeforeArc) return nullptr;
        if (!readArc(content, length, &offset, &arc)) return nullptr;
        used +=
            std::snprintf(output + used, kAsn1OidTextCapacity - used, ".%llu", static_cast<unsigned long long>(arc));
        if (static_cast<size_t>(used) >= kAsn1OidTextCapacity) return nullptr;
    }
    return output;
}

int asn1_oid_from_text(uint8_t* output, size_t* capacity, const char* dotted_text) {
    uint8_t scratch[kMaxOidContent];
    const int length = dotted_text ? encodeText(scratch, dotted_text) : -1;
    if (length < 0) {
        if (capacity) *capacity = 0;
        return -1;
    }
    if (capacity && *capacity < static_cast<size_t>(length)) {
        *capacity = static_cast<size_t>(length);
        return -1;
    }
    if (output && length) std::memcpy(output, scratch, static_cast<size_t>(length));
    return length;
}

size_t hex_format_bytes(char* output, size_t capacity, const uint8_t* bytes, size_t count, char separator) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (!output || capacity == 0) return 0;
    output[0] = '\0';
    if (!bytes || count == 0 || capacity < 3) return 0;
    const size_t step = separator ? 3 : 2;
    size_t used = 0;
    size_t formatted = 0;
    while (formatted < count && used + step + 1 <= capacity) {
        output[used++] = kDigits[bytes[formatted] >> 4];
        output[used++] = kDigits[bytes[formatted] & 0x0F];
        if (separator) output[used++] = separator;
        ++formatted;
    }
    output[used] = '\0';
    return formatted;
}
