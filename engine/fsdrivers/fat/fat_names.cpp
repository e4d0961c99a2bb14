#include "engine/fsdrivers/fat/fat_names.h"

#include <cstring>

#include "engine/fsdrivers/fat/fat_charset.h"

namespace {

bool isSeparator(uint16_t unit) { return unit == '/' || unit == '\\'; }

bool isRefused(uint16_t unit) {
    return unit < 0x80 && (unit == '"' || unit == '*' || unit == ':' || unit == '<' || unit == '>' || unit == '?' ||
                           unit == '|' || unit == 0x7F);
}

bool isHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Builds the short form of the long name in name[0..length).
uint8_t makeShortForm(const uint16_t* name, unsigned length, uint8_t* shortName) {
    uint8_t flags = 0;
    std::memset(shortName, ' ', 11);
    unsigned si = 0;
    while (si < length && (name[si] == ' ' || name[si] == '.')) ++si;
    if (si > 0) flags |= NS_LOSSY | NS_LONG_NEEDED;
    unsigned dot = length;  // position after the last dot, or 0 when none
    while (dot > 0 && name[dot - 1] != '.') --dot;
    unsigned i = 0, limit = 8;
    uint8_t caseBits = 0;  // 1 upper, 2 lower, per field (body shifted left by 2)
    for (;;) {
        uint16_t w = si < length ? name[si++] : 0;
        if (!w) break;
        if (w == ' ' || (w == '.' && si != dot)) {
            flags |= NS_LOSSY | NS_LONG_NEEDED;
            continue;
        }
        if (i >= limit || si == dot) {
            if (limit == 11) {  // extension overflow
                flags |= NS_LOSSY | NS_LONG_NEEDED;
                break;
            }
            if (si != dot) flags |= NS_LOSSY | NS_LONG_NEEDED;  // body overflow
            if (si > dot) break;                                // no extension
            si = dot;
            i = 8;
            limit = 11;
            caseBits = static_cast<uint8_t>(caseBits << 2);
            continue;
        }
        uint16_t code = w;
        if (w >= 0x80) {
            flags |= NS_LONG_NEEDED;
            code = fatUnicodeToCp932(static_cast<uint16_t>(fatUpcase(w)));
        }
        if (code >= 0x100) {
            if (i >= limit - 1u) {
                flags |= NS_LOSSY | NS_LONG_NEEDED;
                i = limit;
                continue;
            }
            shortName[i++] = static_cast<uint8_t>(code >> 8);
        } else if (!code || std::strchr("+,;=[]", code)) {
            code = '_';
            flags |= NS_LOSSY | NS_LONG_NEEDED;
        } else if (code >= 'A' && code <= 'Z') {
            caseBits |= 1;
        } else if (code >= 'a' && code <= 'z') {
            caseBits |= 2;
            code = static_cast<uint16_t>(code - 0x20);
        }
        shortName[i++] = static_cast<uint8_t>(code);
    }
    if (shortName[0] == 0xE5) shortName[0] = 0x05;
    if (limit == 8) caseBits = static_cast<uint8_t>(caseBits << 2);
    if ((caseBits & 0x0C) == 0x0C || (caseBits & 0x03) == 0x03) flags |= NS_LONG_NEEDED;
    if (!(flags & NS_LONG_NEEDED)) {
        if ((caseBits & 0x03) == 0x02) flags |= NS_EXT_LOWER;
        if ((caseBits & 0x0C) == 0x08) flags |= NS_BODY_LOWER;
    }
    return flags;
}

}  // namespace

unsigned fatNameLength(const uint16_t* name) {
    unsigned length = 0;
    while (length < kFatNameUnits && name[length]) ++length;
    return length;
}

FATRESULT fatParseSegment(FATDIR* directory, const uint16_t** path) {
    uint16_t* name = directory->volume->nameBuffer;
    const uint16_t* p = *path;
    unsigned length = 0;
    bool last = false;
    for (;;) {
        uint16_t w = *p;
        if (w < 0x20) {
            last = true;
            break;
        }
        ++p;
        if (isSeparator(w)) {
            while (isSeparator(*p)) ++p;
            break;
        }
        if (isRefused(w) || isLowSurrogate(w)) return FAT_INVALID_NAME;
        if (length >= kFatNameUnits - 1) return FAT_INVALID_NAME;
        name[length++] = w;
        if (isHighSurrogate(w)) {
            if (!isLowSurrogate(*p) || length >= kFatNameUnits - 1) return FAT_INVALID_NAME;
            name[length++] = *p++;
        }
    }
    *path = p;
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '.')) --length;
    name[length] = 0;
    if (length == 0) return FAT_INVALID_NAME;
    uint8_t flags = makeShortForm(name, length, directory->shortName);
    directory->shortName[11] = static_cast<uint8_t>(flags | (last ? NS_LAST : 0));
    return FAT_OK;
}

void fatNumberedShortName(uint8_t out[11], const uint8_t base[11], const uint16_t* longName, unsigned n) {
    std::memcpy(out, base, 11);
    uint32_t number = n;
    if (n > 5) {
        uint32_t shift = n;
        for (const uint16_t* unit = longName; *unit; ++unit) {
            uint16_t bits = *unit;
            for (int i = 0; i < 16; ++i) {
                shift = (shift << 1) + (bits & 1);
                bits = static_cast<uint16_t>(bits >> 1);
                if (shift & 0x10000) shift ^= 0x11021;
            }
        }
        number = shift;
    }
    char tail[8];
    unsigned i = 7;
    do {
        unsigned digit = number % 16;
        number /= 16;
        tail[i--] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    } while (i && number);
    tail[i] = '~';
    unsigned j = 0;
    for (; j < i && out[j] != ' '; ++j) {
        if (fatIsCp932Lead(out[j])) {
            if (j == i - 1) break;  // never split a double-byte character
            ++j;
        }
    }
    do {
        out[j++] = i < 8 ? static_cast<uint8_t>(tail[i++]) : ' ';
    } while (j < 8);
}

uint8_t fatShortNameChecksum(const uint8_t name[11]) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

uint16_t fatExfatNameHash(const uint16_t* name, unsigned length) {
    uint16_t hash = 0;
    for (unsigned i = 0; i < length; ++i) {
        uint16_t up = static_cast<uint16_t>(fatUpcase(name[i]));
        hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (up & 0xFF));
        hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (up >> 8));
    }
    return hash;
}

uint16_t fatEntrySetChecksum(const uint8_t* set, unsigned entries) {
    uint16_t sum = 0;
    for (unsigned i = 0; i < entries * 32; ++i) {
        if (i == 2 || i == 3) continue;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    }
    return sum;
}
