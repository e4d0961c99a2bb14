#pragma once

#include <cstdint>
#include <exception>

// Result codes of the container cipher library; the same numbers travel in
// CipherException.
enum : int32_t {
    kCipherSuccess = 0,
    kCipherNotInitialized = 1,
    kCipherNoMemory = 2,
    kCipherUnknownAlg = 3,
    kCipherUnsupportedMode = 4,
    kCipherInvalidKey = 5,
    kCipherInvalidBuffer = 6,
    kCipherInvalidArgument = 7,
    kCipherDeviceBusy = 8,
    kCipherInternalError = 9,
};

// Text of a library result ("Unknown result." outside 0-9).
const char* cipher_result_text(int32_t code) noexcept;

// The one exception that leaves the cryptographic library.
class CipherException : public std::exception {
public:
    explicit CipherException(int32_t code) noexcept : code_(code) {}
    int32_t code() const noexcept { return code_; }
    const char* what() const noexcept override { return cipher_result_text(code_); }

private:
    int32_t code_;
};

[[noreturn]] void cipher_throw(int32_t code);
[[noreturn]] void cipher_throw_not_initialized();
[[noreturn]] void cipher_throw_no_memory();
[[noreturn]] void cipher_throw_unknown_alg();
[[noreturn]] void cipher_throw_invalid_key();
[[noreturn]] void cipher_throw_invalid_buffer();
