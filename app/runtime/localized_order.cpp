#include "app/runtime/localized_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessarine {
namespace {

const icu::Collator* caseInsensitiveCollator() {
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

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    const icu::Collator* collator = caseInsensitiveCollator();
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order = collator ? collator->compare(collatedText(a), collatedText(b), status) : UCOL_EQUAL;
    if (!collator || U_FAILURE(status)) return a <=> b;
    return order == UCOL_LESS    ? std::weak_ordering::less
           : order == UCOL_EQUAL ? std::weak_ordering::equivalent
                                 : std::weak_ordering::greater;
}

}  // namespace tessarine
