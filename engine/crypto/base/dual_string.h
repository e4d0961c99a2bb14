#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "engine/crypto/base/engine_log.h"

// A text kept twice, as UTF-8 ("narrow") and UTF-16 ("wide"); both buffers are
// wiped before release while their secure flag is set (always, from every
// constructor).
class cDualString {
public:
    cDualString() = default;  // no buffers
    explicit cDualString(const char* text);
    ~cDualString();

    cDualString(const cDualString&) = delete;
    cDualString& operator=(const cDualString&) = delete;

    void freeNarrow();
    void freeWide();

    // Replaces the narrow text by the formatted text and renews the wide part.
    // Returns the narrow text when the wide part could be made, else none.
    char* format(const char* fmt, ...) ENGINE_PRINTF_FORMAT(2, 3);
    char* formatV(const char* fmt, va_list args);

    // Appends len bytes of text (-1: up to its terminating zero; none: zeros).
    char* appendNarrow(const char* text, long long len);
    // Replaces the wide part by the UTF-16 form of text; invalid UTF-8 leaves
    // an empty wide text.
    uint16_t* setFromUtf8(const char* text);
    // Appends count units (-1: up to the terminating zero unit; none: zeros).
    uint16_t* setFromUtf16(const uint16_t* units, long long count);

    const char* narrow() const noexcept { return narrow_; }
    uint64_t narrowLength() const noexcept { return narrowLength_; }
    const uint16_t* wide() const noexcept { return wide_; }
    uint64_t wideLength() const noexcept { return wideLength_; }

private:
    uint8_t wideSecure_ = 1;
    uint64_t wideLength_ = 0;
    uint16_t* wide_ = nullptr;
    uint8_t narrowSecure_ = 1;
    uint64_t narrowLength_ = 0;
    char* narrow_ = nullptr;

    // Makes the narrow buffer exactly `size` bytes long, keeping its leading
    // bytes; returns false when out of memory.
    bool fitNarrow(uint64_t size);
};
