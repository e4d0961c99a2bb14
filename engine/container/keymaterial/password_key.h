#pragma once

#include <cstdint>

#include "engine/container/getters/pwd_get.h"

// A password in the form key derivation takes it; owned by whoever made it and
// wiped before it is freed.
struct TVPasswordSpan {
    uint8_t* data;  // a secure block
    uint64_t length;
};

// The record's password as UTF-16 with exactly one terminating zero unit
// (trailing zero units are dropped first), big-endian when asked: the password
// form of RFC 7292 appendix B. length -1 takes the text up to its first zero
// byte within its 512 bytes. False, with an empty span, for a length above 511,
// a text without a zero byte, invalid UTF-8 or a password of nothing but zeros.
bool password_to_bmp(TVPasswordSpan* out, const TVPasswordRecord* record, int64_t length, uint8_t bigEndian);

// 64 bytes derived with PKCS #12 (purpose 1) from the record's password in its
// big-endian form, into the record's key area; the record's key-valid flag
// takes the answer.
bool derive_password_key(TVPasswordRecord* record, int32_t hashId, const uint8_t* salt, uint32_t saltLength,
                         uint32_t iterations);
// The same from the first passwordLength bytes (-1: up to the first zero),
// into a caller's buffer of any length.
bool derive_password_key_into(int32_t hashId, const TVPasswordRecord* record, int64_t passwordLength,
                              const uint8_t* salt, uint32_t saltLength, uint32_t iterations, uint8_t* out,
                              uint32_t outLength);
// The same from an already converted password.
bool derive_span_key(const TVPasswordSpan* span, int32_t hashId, const uint8_t* salt, uint32_t saltLength,
                     uint32_t iterations, uint8_t* out, uint32_t outLength);

void span_wipe_free(TVPasswordSpan* span);
// For buffers from the secure allocator: wipes length bytes, frees, clears both.
void buffer_wipe_free(uint8_t** buffer, uint64_t* length);
