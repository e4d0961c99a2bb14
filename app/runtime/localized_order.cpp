/*
 * Turns text into ICU sort keys, so that callers can order names by plain byte comparison. One
 * collator, set up on first use from the default locale, serves the calls; where it cannot be
 * made, the text's own bytes become the key.
 */
#include "app/runtime/localized_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tessarine {
namespace {

const icu::Collator* caseInsensitiveCollator() {
    // The initializer runs once, even when several threads arrive together, and its result is kept
    // for the life of the process, null included. A later change of the default locale therefore
    // has no effect.
    static const icu::Collator* collator = [] {
        // The C and POSIX locales map to ICU's en_US_POSIX, whose order is by
        // code point, so case-sensitive at any strength: the root order stands in.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        icu::Collator* made = icu::Collator::createInstance(locale, status);
        if (U_FAILURE(status)) {
            delete made;
            return static_cast<icu::Collator*>(nullptr);
        }
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return collator;
}

icu::UnicodeString collatedText(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string localizedCaseInsensitiveKey(std::string_view text) {
    const icu::Collator* collator = caseInsensitiveCollator();
    if (!collator) return std::string(text);
    const icu::UnicodeString unicode = collatedText(text);
    // ICU returns the length the whole key needs even when the buffer is too small: a key of 100
    // bytes does not fit in 64 and is made again in a buffer of exactly 100.
    std::string key(64, '\0');
    int32_t length = collator->getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    if (length > int32_t(key.size())) {
        key.resize(size_t(length));
        length = collator->getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    }
    // The length includes the zero byte with which ICU ends a key. ICU reports an internal error
    // as 0, which gives an empty key.
    key.resize(size_t(std::max(length, 0)));
    return key;
}

}  // namespace tessarine
