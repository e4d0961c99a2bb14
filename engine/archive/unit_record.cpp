#include "engine/archive/unit_record.h"

#include <chrono>
#include <cstring>

#include "engine/archive/mem_file.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/unicode.h"

using namespace tva_unit;

uint64_t unitBodySize(const uint8_t* u) {
    if (unitType(u) == kEmbedded) return unitBody(u) < unitLength(u) ? unitLength(u) - unitBody(u) : 0;
    return (uint64_t{unitSizeHigh(u)} << 32) | unitSizeLow(u);
}

uint32_t unitNameUnits(const uint8_t* u) {
    uint32_t end = unitLength(u);
    uint32_t n = 0;
    for (uint32_t at = kHeaderBytes; at + 1 < end; at += 2, ++n)
        if (u[at] == 0 && u[at + 1] == 0) break;
    return n;
}

std::u16string unitName(const uint8_t* u) {
    uint32_t n = unitNameUnits(u);
    std::u16string name(n, u'\0');
    for (uint32_t i = 0; i < n; ++i)
        name[i] = static_cast<char16_t>(u[kHeaderBytes + 2 * i] | (u[kHeaderBytes + 2 * i + 1] << 8));
    return name;
}

bool unitIsValid(const uint8_t* u, uint64_t room) {
    if (room < kMinLength) return false;
    uint32_t length = unitLength(u);
    return unitMarker(u) == kMarker && length >= kMinLength && length <= kMaxLength && length <= room;
}

bool unitHasNoBody(const uint8_t* u) {
    return (unitBody(u) == 0 || unitBody(u) == kNoBody) && unitSizeHigh(u) == 0 && unitSizeLow(u) == 0;
}

bool markUnitDeleted(uint8_t* u) {
    bool already = u[kHeaderBytes] == (kDeletedNameUnit & 0xFF) && u[kHeaderBytes + 1] == 0;
    setUnitBody(u, kNoBody);
    u[kHeaderBytes] = kDeletedNameUnit & 0xFF;
    u[kHeaderBytes + 1] = 0;
    setUnitType(u, kDeleted);
    return already;
}

bool matchUnitName(const std::u16string& name, const std::u16string& pattern) {
    // Greedy match with one backtrack point: the latest "*".
    size_t n = 0, p = 0, starP = std::u16string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'%' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool validUnitName(const std::u16string& name) { return name.find_first_of(u"|><\"?*:/\\") == std::u16string::npos; }

int CreateUnit(const std::u16string& name, cFile* source, cSecureBytes& out, bool asFile) {
    if (!validUnitName(name)) return ENGINE_ERROR(TVA_INVALID_NAME);
    uint64_t length = kMinLength + 2 * uint64_t{name.size()};
    if (length > kMaxLength) return ENGINE_ERROR(TVA_INVALID_NAME);
    if (!out.allocate(static_cast<int32_t>(length))) return ENGINE_ERROR(TVA_NO_MEMORY);
    out.resize(static_cast<int32_t>(length));
    uint8_t* u = out.data();
    std::memset(u, 0, length);
    if (source) {
        uint32_t attributes = 0, high = 0, low = 0;
        uint64_t creation = 0, access = 0, write = 0;
        if (!source->getInfo(&attributes, &creation, &access, &write, &high, &low)) {
            out.clear();
            return ENGINE_ERROR(TVA_NOT_FOUND);
        }
        setUnitAttributes(u, attributes);
        setUnitCreationTime(u, creation);
        setUnitLastAccessTime(u, access);
        setUnitLastWriteTime(u, write);
        setUnitSize(u, (uint64_t{high} << 32) | low);
    } else {
        uint64_t now = unitTimeNow();
        setUnitAttributes(u, asFile ? 0 : 0x10);
        setUnitCreationTime(u, now);
        setUnitLastAccessTime(u, now);
        setUnitLastWriteTime(u, now);
    }
    setUnitBody(u, 0);
    u[5] = kMarker;
    for (size_t i = 0; i < name.size(); ++i) {
        u[kHeaderBytes + 2 * i] = static_cast<uint8_t>(name[i]);
        u[kHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
    }
    setUnitLength(u, static_cast<uint32_t>(length));
    uint32_t low = unitSizeLow(u);
    if (unitSizeHigh(u) == 0 && low > 0 && low <= kMaxEmbeddedBody) {
        if (!out.appendSpace(nullptr, static_cast<int32_t>(low))) {
            out.clear();
            return ENGINE_ERROR(TVA_NO_MEMORY);
        }
        u = out.data();
        setUnitBody(u, static_cast<uint32_t>(length));
        setUnitLength(u, static_cast<uint32_t>(length + low));
        setUnitType(u, kEmbedded);
    }
    return TVA_OK;
}

bool copyUnit(const uint8_t* u, cSecureBytes& out) {
    return out.assign(u, static_cast<int32_t>(unitLength(u))) != nullptr;
}

uint64_t unitTimeNow() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return 116444736000000000ULL +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) * 10;
}

std::vector<std::u16string> unitPathComponents(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

void splitUnitPath(const std::u16string& path, std::u16string& parent, std::u16string& name) {
    size_t at = path.rfind(u'\\');
    if (at == std::u16string::npos) at = path.rfind(u'/');
    if (at == std::u16string::npos) {
        parent.clear();
        name = path;
        return;
    }
    parent = path.substr(0, at);
    name = path.substr(at + 1);
}

bool toUnitText(const char* utf8, std::u16string& out) {
    out.clear();
    if (!utf8 || !*utf8) return true;
    size_t n = std::strlen(utf8);
    size_t units = utf8_to_utf16(reinterpret_cast<const uint8_t*>(utf8), n, nullptr, 0);
    if (units == 0) return false;
    out.assign(units, u'\0');
    return utf8_to_utf16(reinterpret_cast<const uint8_t*>(utf8), n, reinterpret_cast<uint16_t*>(out.data()), units) ==
           units;
}

std::string fromUnitText(const std::u16string& text) {
    if (text.empty()) return {};
    auto input = reinterpret_cast<const uint16_t*>(text.data());
    size_t bytes = utf16_to_utf8(input, text.size(), nullptr, 0);
    std::string out(bytes, '\0');
    if (bytes) utf16_to_utf8(input, text.size(), reinterpret_cast<uint8_t*>(out.data()), bytes);
    return out;
}
