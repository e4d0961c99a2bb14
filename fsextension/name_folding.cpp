/*
 * Makes case-insensitive keys for names with ICU and orders them; the ordering expects both
 * arguments to be folded already.
 */
#include "fsextension/name_folding.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tessarine::fsextension {

std::string foldedName(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    if (unicode.isBogus()) return std::string(text);
    // The root locale keeps keys independent of the user's language; Turkish rules would turn "I"
    // into a dotless i.
    unicode.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        // If composition fails, the lower-cased text stands uncomposed.
        if (U_SUCCESS(status)) unicode = composed;
    }
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

bool foldedNameLess(const std::string& foldedA, const std::string& foldedB) {
    return std::string_view(foldedA) < std::string_view(foldedB);
}

}  // namespace tessarine::fsextension
