#include "registry/canonical_text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <optional>

namespace tessarine {
namespace {

bool validUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<icu::UnicodeString> normalized(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::UnicodeString result = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

}  // namespace

bool canonicallyEquivalent(std::string_view first, std::string_view second) {
    if (first == second) return true;
    if (first.size() > size_t(INT32_MAX) || second.size() > size_t(INT32_MAX)) return false;
    if (!validUtf8(first) || !validUtf8(second)) return false;
    const auto a = normalized(first);
    const auto b = normalized(second);
    return a && b && *a == *b;
}

}  // namespace tessarine
