/*
 * Formats a fraction through ICU's percent style for the named locale, with a plain fallback when
 * ICU gives no formatter.
 */
#include "app/ui/newstorage/whole_percent_text.h"

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace tessarine {

std::string wholePercentText(double fraction, const std::string& localeName) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(icu::Locale::createCanonical(localeName.c_str()), status));
    // The fallback scales and rounds by hand, so 0.426 gives "43%" in any locale; ICU's percent
    // style does the scaling by 100 itself.
    if (U_FAILURE(status) || !format) return std::to_string(std::lround(fraction * 100)) + "%";
    format->setMaximumFractionDigits(0);
    icu::UnicodeString text;
    format->format(fraction, text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace tessarine
