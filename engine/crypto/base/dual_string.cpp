#include "engine/crypto/base/dual_string.h"

#include <string.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/memory/secure_wipe.h"
#include "engine/crypto/base/unicode.h"

namespace {

template <typename T>
void releaseBuffer(T*& buffer, uint64_t& length, bool secure) {
    if (buffer) {
        if (secure) secure_wipe(buffer, length * sizeof(T));
        std::free(buffer);
    }
    buffer = nullptr;
    length = 0;
}

// Resizes a buffer to exactly `size` elements: grows by copying into a zeroed
// block, shrinks by zeroing the tail.
template <typename T>
bool fitBuffer(T*& buffer, uint64_t& length, bool secure, uint64_t size) {
    if (!buffer) {
        buffer = static_cast<T*>(std::calloc(size, sizeof(T)));
        if (!buffer) return false;
        length = size;
        return true;
    }
    if (length < size) {
        T* grown = static_cast<T*>(std::calloc(size, sizeof(T)));
        if (!grown) return false;
        std::memcpy(grown, buffer, length * sizeof(T));
        releaseBuffer(buffer, length, secure);
        buffer = grown;
    } else if (length > size) {
        std::memset(buffer + size, 0, (length - size) * sizeof(T));
    }
    length = size;
    return true;
}

}  // namespace

cDualString::cDualString(const char* text) {
    if (appendNarrow(text, -1)) setFromUtf8(narrow_);
}

cDualString::~cDualString() {
    freeNarrow();
    freeWide();
}

void cDualString::freeNarrow() { releaseBuffer(narrow_, narrowLength_, narrowSecure_ == 1); }

void cDualString::freeWide() { releaseBuffer(wide_, wideLength_, wideSecure_ == 1); }

bool cDualString::fitNarrow(uint64_t size) { return fitBuffer(narrow_, narrowLength_, narrowSecure_ == 1, size); }

char* cDualString::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* result = formatV(fmt, args);
    va_end(args);
    return result;
}

char* cDualString::formatV(const char* fmt, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length < 0 || !fitNarrow(static_cast<uint64_t>(length) + 1)) return nullptr;
    std::vsnprintf(narrow_, narrowLength_, fmt, args);
    return setFromUtf8(narrow_) ? narrow_ : nullptr;
}

char* cDualString::appendNarrow(const char* text, long long len) {
    uint64_t count = len == -1 ? (text ? std::strlen(text) : 0) : static_cast<uint64_t>(len);
    uint64_t position = narrow_ ? std::strlen(narrow_) : 0;
    if (!fitNarrow(position + count + 1)) return nullptr;
    if (text)
        std::memcpy(narrow_ + position, text, count);
    else
        std::memset(narrow_ + position, 0, count);
    narrow_[position + count] = 0;
    return narrow_;
}

uint16_t* cDualString::setFromUtf8(const char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text) + 1;
    size_t units = utf8_to_utf16(reinterpret_cast<const uint8_t*>(text), length, nullptr, 0);
    cDualString fresh;
    if (!fresh.setFromUtf16(nullptr, static_cast<long long>(units))) return nullptr;
    std::swap(wide_, fresh.wide_);
    std::swap(wideLength_, fresh.wideLength_);
    utf8_to_utf16(reinterpret_cast<const uint8_t*>(text), length, wide_, units);
    return wide_;
}

uint16_t* cDualString::setFromUtf16(const uint16_t* units, long long count) {
    uint64_t n = 0;
    if (count == -1) {
        if (units)
            while (units[n]) ++n;
    } else {
        n = static_cast<uint64_t>(count);
    }
    uint64_t position = 0;
    if (wide_)
        while (position < wideLength_ && wide_[position]) ++position;
    if (!fitBuffer(wide_, wideLength_, wideSecure_ == 1, position + n + 1)) return nullptr;
    if (units)
        std::memcpy(wide_ + position, units, n * sizeof(uint16_t));
    else
        std::memset(wide_ + position, 0, n * sizeof(uint16_t));
    wide_[position + n] = 0;
    return wide_;
}
