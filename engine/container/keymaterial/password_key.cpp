/*
 * Derives key bytes from the text of a password record. The text is first converted to
 * zero-terminated UTF-16 in a secure block, PKCS #12 derivation then mixes it with the salt and
 * iteration count, and the converted copy is wiped and freed. The record-based functions run both
 * steps in one call. A caller that derives several keys from one password can convert it once and
 * reuse the span, but must then release the span itself.
 */
#include "engine/container/keymaterial/password_key.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/base/unicode.h"
#include "engine/crypto/kdf/pkcs12_kdf.h"

namespace {
// One less than the 512 bytes of the text area, which leaves room for a zero byte.
constexpr int64_t maxPasswordBytes = 511;
constexpr int keyPurpose = 1;
constexpr uint32_t recordKeyBytes = sizeof(TVPasswordRecord::derivedKey);
}  // namespace

void span_wipe_free(TVPasswordSpan* span) {
    if (!span) return;
    buffer_wipe_free(&span->data, &span->length);
}

// Clearing pointer and length makes a second call on the same buffer harmless.
void buffer_wipe_free(uint8_t** buffer, uint64_t* length) {
    if (!buffer || !length) return;
    if (*buffer) secure_wipe(*buffer, *length);
    secure_free(*buffer);
    *buffer = nullptr;
    *length = 0;
}

bool password_to_bmp(TVPasswordSpan* out, const TVPasswordRecord* record, int64_t length, uint8_t bigEndian) {
    if (!out) return false;
    // Whatever the span still holds is released first, so the caller must pass either a zeroed
    // span or one filled earlier.
    span_wipe_free(out);
    if (!record) return false;
    if (length == -1) {
        length = static_cast<int64_t>(strnlen(record->text, TVPasswordRecord::maxTextBytes));
        // strnlen returns the full size when it finds no zero byte, so this refuses an
        // unterminated text.
        if (length == TVPasswordRecord::maxTextBytes) return false;
    }
    if (length < 0 || length > maxPasswordBytes) return false;

    auto* text = reinterpret_cast<const uint8_t*>(record->text);
    // The first conversion only measures; 0 units means empty or invalid text.
    size_t units = utf8_to_utf16(text, static_cast<size_t>(length), nullptr, 0);
    if (units == 0) return false;
    // The extra zeroed unit becomes the terminator that is counted in the span's length.
    auto* wide = static_cast<uint16_t*>(secure_alloc_zeroed((units + 1) * sizeof(uint16_t)));
    if (!wide) return false;
    bool ok = utf8_to_utf16(text, static_cast<size_t>(length), wide, units) == units;
    while (ok && units > 0 && wide[units - 1] == 0) --units;
    ok = ok && units > 0;
    if (!ok) {
        secure_free(wide);
        return false;
    }
    // Re-encode in place in the asked byte order; the zero unit behind the text stays.
    auto* bytes = reinterpret_cast<uint8_t*>(wide);
    for (size_t i = 0; i < units; ++i) {
        // The unit is read whole before its two bytes are overwritten; 0x0041 becomes 00 41 in
        // big-endian order and 41 00 otherwise.
        uint16_t unit = wide[i];
        bytes[2 * i + (bigEndian ? 0 : 1)] = static_cast<uint8_t>(unit >> 8);
        bytes[2 * i + (bigEndian ? 1 : 0)] = static_cast<uint8_t>(unit);
    }
    out->data = bytes;
    // The terminator counts: "ab" has 2 units and gives a length of 6 bytes.
    out->length = (units + 1) * sizeof(uint16_t);
    return true;
}

bool derive_span_key(const TVPasswordSpan* span, int32_t hashId, const uint8_t* salt, uint32_t saltLength,
                     uint32_t iterations, uint8_t* out, uint32_t outLength) {
    // The derivation function takes signed 32-bit lengths and counts, so larger values are refused
    // before the casts.
    if (!span || !span->data || !out || span->length > INT32_MAX || saltLength > INT32_MAX || iterations > INT32_MAX ||
        outLength > INT32_MAX)
        return false;
    return pkcs12_derive_key(out, static_cast<int32_t>(outLength), salt, static_cast<int32_t>(saltLength),
                             static_cast<int32_t>(iterations), span->data, static_cast<int32_t>(span->length),
                             keyPurpose, hashId) == 0;
}

bool derive_password_key_into(int32_t hashId, const TVPasswordRecord* record, int64_t passwordLength,
                              const uint8_t* salt, uint32_t saltLength, uint32_t iterations, uint8_t* out,
                              uint32_t outLength) {
    // Has to start zeroed, because password_to_bmp frees what the span holds.
    TVPasswordSpan span{};
    bool ok = password_to_bmp(&span, record, passwordLength, 1) &&
              derive_span_key(&span, hashId, salt, saltLength, iterations, out, outLength);
    span_wipe_free(&span);
    return ok;
}

bool derive_password_key(TVPasswordRecord* record, int32_t hashId, const uint8_t* salt, uint32_t saltLength,
                         uint32_t iterations) {
    if (!record) return false;
    // The length is bounded before the cast, so it cannot arrive as -1 and be taken as a request
    // to look for the zero byte.
    bool ok = record->textLength <= TVPasswordRecord::maxTextBytes &&
              derive_password_key_into(hashId, record, static_cast<int64_t>(record->textLength), salt, saltLength,
                                       iterations, record->derivedKey, recordKeyBytes);
    // A failed derivation leaves no earlier or partial key behind the cleared flag.
    if (!ok) secure_wipe(record->derivedKey, recordKeyBytes);
    record->derivedKeyValid = ok;
    return ok;
}
