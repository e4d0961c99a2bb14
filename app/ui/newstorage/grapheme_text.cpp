/*
 * Splits UTF-8 text into the characters a reader perceives, using ICU's root locale rules, and
 * counts them. Both functions share one path, so the count always equals the number of pieces.
 */
#include "app/ui/newstorage/grapheme_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace tessarine {

std::vector<std::string> graphemeClusters(std::string_view utf8) {
    std::vector<std::string> clusters;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without ICU's data every code point stands alone.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            std::string one;
            text.tempSubStringBetween(i, text.moveIndex32(i, 1)).toUTF8String(one);
            clusters.push_back(std::move(one));
        }
        return clusters;
    }
    breaks->setText(text);
    int32_t start = breaks->first();
    // Each boundary ends one cluster and starts the next: "e", U+0301, "x" has boundaries 0, 2 and
    // 3, giving two clusters. Empty text yields DONE at once and no clusters.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        std::string cluster;
        text.tempSubStringBetween(start, end).toUTF8String(cluster);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

std::size_t graphemeCount(std::string_view utf8) { return graphemeClusters(utf8).size(); }

}  // namespace tessarine
