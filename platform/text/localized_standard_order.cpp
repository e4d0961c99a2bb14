#include "platform/text/localized_standard_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string_view>

namespace tessarine {
namespace {

// The order file browsers use: case-insensitive, digit runs by value. Null
// when ICU has no collator at all; byte order stands in then.
const icu::Collator* standardCollator() {
    static const icu::Collator* collator = [] {
        // The C and POSIX locales map to ICU's en_US_POSIX, whose order is by
        // code point and so case-sensitive: file browsers use the root order there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        icu::Collator* made = icu::Collator::createInstance(locale, status);
        if (U_FAILURE(status) || made == nullptr) {
            delete made;
            status = U_ZERO_ERROR;
            made = icu::Collator::createInstance(icu::Locale::getRoot(), status);
            if (U_FAILURE(status)) {
                delete made;
                made = nullptr;
            }
        }
        if (made != nullptr) {
            status = U_ZERO_ERROR;
            made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
            made->setStrength(icu::Collator::SECONDARY);
        }
        return made;
    }();
    return collator;
}

std::string collatorSortKey(const icu::Collator& collator, const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::string key(64, '\0');
    int32_t length = collator.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    if (length > int32_t(key.size())) {
        key.resize(size_t(length));
        length = collator.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    }
    key.resize(size_t(std::max(length, 0)));
    return key;
}

}  // namespace

bool localizedStandardLess(const std::string& a, const std::string& b) {
    const icu::Collator* collator = standardCollator();
    if (collator == nullptr) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) ? order == UCOL_LESS : a < b;
}

std::string localizedStandardSortKey(const std::string& text) {
    const icu::Collator* collator = standardCollator();
    return collator ? collatorSortKey(*collator, text) : text;
}

}  // namespace tessarine
