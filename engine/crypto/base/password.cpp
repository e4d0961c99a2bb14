/*
 * Keeps a password as text, as 32-bit characters and as a BMPString, each in its own secure block.
 * The constructor or setText supplies the text, or a caller fills the wide block; bmpPassword then
 * derives the third form from whichever is present. That form is not refreshed by itself, so
 * bmpPassword has to run after each change.
 */
#include "engine/crypto/base/password.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"

namespace {
constexpr int32_t wideCharacters = 513;
constexpr int32_t bmpUnits = 513;
}  // namespace

cPassword::cPassword(const char* recordText)
    : text_(static_cast<char*>(secure_alloc_zeroed(maxTextBytes + 1))),
      textCapacity_(text_ ? maxTextBytes + 1 : 0),
      wideText_(static_cast<uint32_t*>(secure_alloc_zeroed(wideCharacters * sizeof(uint32_t)))),
      wideCapacity_(wideText_ ? wideCharacters * 4 : 0),
      bmp_(static_cast<uint8_t*>(secure_alloc_zeroed(bmpUnits * 2))),
      bmpLength_(bmp_ ? bmpUnits * 2 : 0) {
    // The block is one byte larger than the copy limit and starts zeroed, so even a 512-byte
    // password stays terminated.
    if (recordText && text_) std::memcpy(text_, recordText, strnlen(recordText, maxTextBytes));
}

cPassword::~cPassword() {
    wipeAll();
    secure_free(text_);
    secure_free(wideText_);
    secure_free(bmp_);
}

void cPassword::wipeAll() {
    secure_wipe(text_, secure_size(text_));
    secure_wipe(wideText_, secure_size(wideText_));
    secure_wipe(bmp_, secure_size(bmp_));
}

int32_t cPassword::setText(const char* text, int32_t len) {
    if (len == -1) len = text ? static_cast<int32_t>(std::strlen(text)) : 0;
    if (len < 0) return 0;
    // Clearing the wide text too makes bmpPassword use the new text. The old password is gone even
    // if the allocation below fails.
    wipeAll();
    auto* fresh = static_cast<char*>(secure_alloc(static_cast<size_t>(len) + 1));
    if (!fresh) return 0;
    if (len) std::memcpy(fresh, text, static_cast<size_t>(len));
    fresh[len] = 0;
    secure_free(text_);
    text_ = fresh;
    textCapacity_ = len + 1;
    return len + 1;
}

int32_t cPassword::bmpPassword() {
    secure_free(bmp_);
    bmp_ = nullptr;
    bmpLength_ = 0;
    // A non-empty wide text takes precedence over the narrow one.
    if (wideCapacity_ != 0 && wideText_ && wideText_[0] != 0) {
        size_t limit = secure_size(wideText_) / sizeof(uint32_t);
        size_t count = 0;
        while (count < limit && wideText_[count]) ++count;
        // Two bytes per character plus a two-byte terminator: "A" gives 00 41 00 00, size 4. An
        // empty text still gives the terminator alone, size 2.
        int32_t size = static_cast<int32_t>(2 * count + 2);
        bmp_ = static_cast<uint8_t*>(secure_alloc_zeroed(static_cast<size_t>(size)));
        if (!bmp_) return 0;
        for (size_t i = 0; i < count; ++i) {  // characters above U+FFFF keep their low 16 bits
            bmp_[2 * i] = static_cast<uint8_t>(wideText_[i] >> 8);
            bmp_[2 * i + 1] = static_cast<uint8_t>(wideText_[i]);
        }
        return bmpLength_ = size;
    }
    if (textCapacity_ != 0 && text_) {
        size_t count = strnlen(text_, static_cast<size_t>(textCapacity_));
        int32_t size = static_cast<int32_t>(2 * count + 2);
        bmp_ = static_cast<uint8_t*>(secure_alloc_zeroed(static_cast<size_t>(size)));
        if (!bmp_) return 0;
        for (size_t i = 0; i < count; ++i) bmp_[2 * i + 1] = static_cast<uint8_t>(text_[i]);  // byte widening
        return bmpLength_ = size;
    }
    return 0;
}
