/*
 * Turns result codes into fixed texts and throws them as CipherException, with the named helpers
 * all going through cipher_throw.
 */
#include "engine/crypto/container/cipher_exception.h"

const char* cipher_result_text(int32_t code) noexcept {
    static const char* const texts[] = {
        "Success.",        "Cipher is not initialized.", "Not enough memory.",
        "Unknown alg.",    "Unsupported mode.",          "Invalid key specified.",
        "Invalid buffer.", "Invalid argument",           "Device busy",
        "Internal error.",
    };
    // The code is the index into texts, so the texts must stay in enum order and this bound must
    // name the last code: 9 still has a text, 10 does not.
    if (code < 0 || code > kCipherInternalError) return "Unknown result.";
    return texts[code];
}

void cipher_throw(int32_t code) { throw CipherException(code); }
void cipher_throw_not_initialized() { cipher_throw(kCipherNotInitialized); }
void cipher_throw_no_memory() { cipher_throw(kCipherNoMemory); }
void cipher_throw_unknown_alg() { cipher_throw(kCipherUnknownAlg); }
void cipher_throw_invalid_key() { cipher_throw(kCipherInvalidKey); }
void cipher_throw_invalid_buffer() { cipher_throw(kCipherInvalidBuffer); }
