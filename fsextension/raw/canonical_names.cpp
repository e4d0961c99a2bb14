/*
 * Decides whether two names are the same text by composing both with ICU, once cheaper checks have
 * not settled it.
 */
#include "fsextension/raw/canonical_names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/fskit/fs_types.h"

namespace tessarine::fsextension {
namespace {

icu::UnicodeString composed(std::string_view text, bool& ok) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        ok = false;
        return unicode;
    }
    icu::UnicodeString result = nfc->normalize(unicode, status);
    ok = U_SUCCESS(status);
    return result;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Settles identical bytes without ICU, and is the one way malformed text can compare equal.
    if (a == b) return true;
    // Must precede the conversion: ICU puts U+FFFD in place of malformed bytes, so two different
    // broken names could come out equal.
    if (!fskit::isValidUTF8(a) || !fskit::isValidUTF8(b)) return false;
    bool okA = true, okB = true;
    const icu::UnicodeString left = composed(a, okA);
    const icu::UnicodeString right = composed(b, okB);
    // A name that could not be composed counts as different.
    return okA && okB && left == right;
}

}  // namespace tessarine::fsextension
