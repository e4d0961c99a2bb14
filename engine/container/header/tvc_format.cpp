/*
 * Converts between the raw bytes of a TVC header image and the values other code works with:
 * digest lengths, slot type names, the header digest and the description text. The functions keep
 * no state of their own and work on the caller's image, which must reach past the field they
 * touch. The header digest asks for the digest length first, so an unknown hash ends it before
 * anything is copied. The description functions convert between UTF-8 and a fixed field of 21
 * little-endian UTF-16 units.
 */
#include "engine/container/header/tvc_format.h"

#include <vector>

#include "engine/crypto/base/unicode.h"
#include "engine/crypto/hashes/hash_registry.h"

namespace qkghost {

int digestSize(uint32_t hashId) {
    int32_t size = 0;
    // The registry takes a signed id, so ids above INT32_MAX are refused before the cast could
    // make them negative.
    if (hashId > INT32_MAX || hash_get_digest_size(&size, int32_t(hashId)) != 0) return 0;
    return size;
}

const char* slotTypeName(uint16_t type) {
    switch (type) {
        case kSlotEmpty:
            return "Empty";
        case kSlotPassword:
            return "Password based encryption";
        case kSlotPublicKey:
            return "Public key encryption";
        case kSlotShamir:
            return "Shamir secret sharing scheme";
        case kSlotHiddenFence:
            return "Hidden part";
        case kSlotSalt:
            return "Salt";
        case kSlotPartial:
            return "Partial";
        default:
            return "Undefined";
    }
}

bool headerDigest(const uint8_t* image, uint32_t hashId, uint8_t* out) {
    if (digestSize(hashId) == 0) return false;
    // The digest is taken over a copy, so the image keeps its own mark, signature and id.
    uint8_t covered[kDigestCoveredBytes];
    std::memcpy(covered, image, kDigestCoveredBytes);
    // The bytes before the signature and the 28 mark bytes count as zero, so changing them leaves
    // the digest as it was.
    std::memset(covered, 0, kSignatureOffset);
    std::memset(covered + kMarkNameOffset, 0, kMarkNameBytes);
    std::memcpy(covered + kSignatureOffset, kSignature, kSignatureBytes);
    std::memcpy(covered + kKeyGenIdOffset, kKeyGenId, kKeyGenIdBytes);
    return hash_compute(int32_t(hashId), out, covered, kDigestCoveredBytes) == 0;
}

void readDescription(const uint8_t* image, char* out, size_t size) {
    if (size == 0) return;
    std::memset(out, 0, size);
    uint16_t units[kDescriptionUnits];
    size_t count = 0;
    while (count < kDescriptionUnits && (units[count] = get16(image + kDescriptionOffset + 2 * count)) != 0) ++count;
    if (count == 0) return;
    // The last byte is held back from the converter and stays zero from the memset above, which
    // terminates the text.
    size_t written = utf16_to_utf8(units, count, reinterpret_cast<uint8_t*>(out), size - 1);
    if (written == 0) std::memset(out, 0, size);
}

bool writeDescription(uint8_t* image, const char* text) {
    // The field is cleared before the conversion, so a text that fails to convert leaves an empty
    // description.
    std::memset(image + kDescriptionOffset, 0, kDescriptionBytes);
    const size_t n = std::strlen(text) + 1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t needed = utf8_to_utf16(bytes, n, nullptr, 0);
    if (needed == 0) return false;
    std::vector<uint16_t> units(needed);
    if (utf8_to_utf16(bytes, n, units.data(), needed) != needed) return false;
    // A text of 30 units is cut to 21 and then has no zero unit in the field; readDescription
    // stops at 21 units for that reason.
    size_t count = needed < kDescriptionUnits ? needed : kDescriptionUnits;
    // Never leave half of a surrogate pair at the cut.
    if (count == kDescriptionUnits && needed > count && (units[count - 1] & 0xFC00) == 0xD800) --count;
    for (size_t i = 0; i < count; ++i) put16(image + kDescriptionOffset + 2 * i, units[i]);
    return true;
}

}  // namespace qkghost
