#pragma once

#include <cstdint>

// A password with its working forms: the text (bytes, zero-terminated), a wide
// text (32-bit characters) for callers that supply one, and the big-endian
// BMPString form that PKCS #12 key derivation takes. All three live in secure
// blocks, zeroed at construction and wiped before release.
class cPassword {
public:
    static constexpr int32_t maxTextBytes = 512;

    // recordText: the password text of a getter's record (up to its first
    // zero byte, at most 512 bytes), or none.
    explicit cPassword(const char* recordText = nullptr);
    ~cPassword();
    cPassword(const cPassword&) = delete;
    cPassword& operator=(const cPassword&) = delete;

    // Replaces the text (len -1: up to its terminating zero). Returns len + 1,
    // or 0 when out of memory.
    int32_t setText(const char* text, int32_t len);
    // Rebuilds the BMPString form; returns its byte length, 0 on failure.
    int32_t bmpPassword();

    const char* text() const noexcept { return text_; }
    int32_t textCapacity() const noexcept { return textCapacity_; }
    uint32_t* wideText() const noexcept { return wideText_; }
    int32_t wideCapacity() const noexcept { return wideCapacity_; }
    const uint8_t* bmp() const noexcept { return bmp_; }
    int32_t bmpLength() const noexcept { return bmpLength_; }

private:
    void wipeAll();

    char* text_;
    int32_t textCapacity_;
    uint32_t* wideText_;
    int32_t wideCapacity_;
    uint8_t* bmp_;
    int32_t bmpLength_;
};
