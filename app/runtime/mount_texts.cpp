/*
 * Builds, shortens and compares the texts around a mount, and sorts mount failures into kinds.
 * Texts come in and go out as UTF-8; the steps that need Unicode rules work on ICU strings in
 * between. A mark is made by joining the computer name's pieces and cutting the result at a byte
 * limit. Recognising a mark rebuilds its possible forms with the same two helpers, so a change to
 * either helper changes both what is written and what is recognised.
 */
#include "app/runtime/mount_texts.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/text/utf8_repair.h"

namespace tessarine {
namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// When ICU cannot supply or run the normalizer, the text comes back as it was, and comparisons
// built on this then see only exact matches.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

// Steps 1 to 3 of the mark: pieces between white space, joined by "-".
std::string joinedComputerName(std::string_view computerName) {
    icu::UnicodeString name = unicode(computerName);
    icu::UnicodeString joined, piece;
    // An empty piece is skipped, so runs of white space and white space at either end add no extra
    // hyphen: " Work  Mac " gives "Work-Mac".
    auto flush = [&] {
        if (piece.isEmpty()) return;
        if (!joined.isEmpty()) joined.append(u'-');
        joined.append(piece);
        piece.remove();
    };
    for (int32_t at = 0; at < name.length();) {
        UChar32 c = name.char32At(at);
        if (u_isUWhiteSpace(c)) {
            flush();
        } else {
            piece.append(c);
        }
        at += U16_LENGTH(c);
    }
    flush();
    return joined.isEmpty() ? std::string("Mac") : utf8(joined);
}

const std::string kOpenQuote = "\u201C";
const std::string kCloseQuote = "\u201D";

}  // namespace

// "/data/a,b.tvc/" loses its last slash, then its directory, then its extension, and ends as "a
// b".
std::string mountVolumeName(std::string_view containerPath) {
    std::string_view path = containerPath;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string_view component = path;
    if (path != "/") {
        size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) component = path.substr(slash + 1);
    }
    size_t dot = component.rfind('.');
    // Only the last extension goes, so "a.b.tvc" gives "a.b". A dot in first place belongs to the
    // name: ".tvc" stays whole.
    if (dot != std::string_view::npos && dot != 0) component = component.substr(0, dot);
    std::string name(component);
    for (char& c : name) {
        if (c == ',' || c == '=') c = ' ';
    }
    return name.empty() ? std::string("Tessarine") : name;
}

std::string truncatedToUTF8Bytes(std::string_view text, size_t limit) {
    // Repair comes first because it can change the length, and the limit applies to the bytes that
    // are returned.
    std::string valid = repairUtf8(text);
    if (valid.size() <= limit) return valid;
    UErrorCode status = U_ZERO_ERROR;
    UText* source = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) {
        if (source) utext_close(source);
        return valid.substr(0, utf8PrefixLength(valid, limit));
    }
    characters->setText(source, status);
    // This holds the last boundary that fits. With a limit of 4, "abcé" (5 bytes) has the
    // boundaries 1, 2, 3 and 5, so the result is "abc". If the first cluster alone is longer than
    // the limit, the result is empty.
    size_t end = 0;
    // Boundaries of a UTF-8 UText are byte offsets.
    for (int32_t boundary = characters->next(); boundary != icu::BreakIterator::DONE; boundary = characters->next()) {
        if (static_cast<size_t>(boundary) > limit) break;
        end = static_cast<size_t>(boundary);
    }
    // The iterator goes before the UText it was given, and the UText before the string whose bytes
    // it points into.
    characters.reset();
    utext_close(source);
    return valid.substr(0, end);
}

std::string singleLineDisplayText(std::string_view text, size_t graphemes) {
    icu::UnicodeString shown = unicode(text);
    for (int32_t at = 0; at < shown.length(); at = shown.moveIndex32(at, 1)) {
        const UChar32 c = shown.char32At(at);
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
            u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) {
            // The characters replaced here each take one UTF-16 unit, so the length and the
            // following indexes stay as they were. A CR LF pair becomes two spaces, which count as
            // two characters below.
            shown.replace(at, U16_LENGTH(c), UChar(u' '));
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the limit counts code points instead of clusters, so a letter followed
    // by a combining accent uses up two.
    if (U_FAILURE(status) || !characters)
        return utf8(shown.tempSubString(0, shown.moveIndex32(0, static_cast<int32_t>(graphemes))));
    characters->setText(shown);
    int32_t end = 0;
    size_t kept = 0;
    for (int32_t boundary = characters->next(); boundary != icu::BreakIterator::DONE && kept < graphemes;
         boundary = characters->next(), ++kept) {
        end = boundary;
    }
    return utf8(shown.tempSubString(0, end));
}

// The limit covers the name without its prefix, so a mark has at most 14 bytes: "Office Mac
// Studio" gives "M:Office-Mac-S".
std::string inUseMarkForThisMachine(std::string_view computerName) {
    return "M:" + truncatedToUTF8Bytes(joinedComputerName(computerName), 12);
}

std::string droppingLastUTF8Byte(std::string_view text) {
    if (text.empty()) return {};
    return repairUtf8(text.substr(0, text.size() - 1));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return nfc(unicode(a)) == nfc(unicode(b));
}

// For "Office Mac Studio" the accepted marks are "M:Office-Mac-S", "M:Office-Mac-" (reached by two
// of the forms) and "M:Office-Mac". A short name loses a byte too: for "Mac", both "M:Mac" and
// "M:Ma" match.
bool isInUseMarkOfThisMachine(std::string_view mark, std::string_view computerName) {
    std::string joined = joinedComputerName(computerName);
    std::string form1 = "M:" + truncatedToUTF8Bytes(joined, 12);
    std::string form2 = "M:" + truncatedToUTF8Bytes(joined, 11);
    for (const std::string& form : {form1, form2, droppingLastUTF8Byte(form1), droppingLastUTF8Byte(form2)}) {
        if (canonicallyEqual(mark, form)) return true;
    }
    return false;
}

std::string quotedName(std::string_view name) { return kOpenQuote + std::string(name) + kCloseQuote; }

std::string inUseMarkHolderDisplayName(std::string_view holder) {
    // The prefixes are two ASCII characters: dropping two bytes drops them.
    if (holder.substr(0, 2) == "M:") {
        return kOpenQuote + std::string(holder.substr(2)) + kCloseQuote + " (Tessarine Mount)";
    }
    if (holder.substr(0, 2) == "E:") {
        return kOpenQuote + std::string(holder.substr(2)) + kCloseQuote + " (Tessarine Ruzizuro)";
    }
    // A holder with neither prefix is shown whole, and no program is named.
    return kOpenQuote + std::string(holder) + kCloseQuote;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    icu::UnicodeString haystack = unicode(text), needle = unicode(part);
    // Folding can leave text that is no longer normalized, so NFC comes after it, and both sides
    // take the same steps. Full folding may lengthen a text: "ß" becomes "ss", so "STRASSE" is
    // found in "Straße".
    haystack = nfc(haystack.foldCase(U_FOLD_CASE_DEFAULT));
    needle = nfc(needle.foldCase(U_FOLD_CASE_DEFAULT));
    return haystack.indexOf(needle) >= 0;
}

AttachFailureKind classifyAttachFailure(std::string_view text, const std::vector<std::string>& extensionLines) {
    // The order settles mixed evidence: a password line anywhere in the list wins over a
    // "disabled" line before it, which is why there are two passes. The tool's own text is
    // consulted last.
    for (const auto& line : extensionLines) {
        if (containsIgnoringCase(line, "invalid password")) return AttachFailureKind::invalidPassword;
    }
    for (const auto& line : extensionLines) {
        if (containsIgnoringCase(line, "disabled")) return AttachFailureKind::extensionDisabled;
    }
    if (containsIgnoringCase(text, "no mountable file systems")) return AttachFailureKind::extensionDisabled;
    return AttachFailureKind::other;
}

bool nativeOpenFailureAllowsFilePreflight(const NativeOpenFailure& failure) {
    // These two facts overrule the others, mountFailed included. After them mountFailed is enough
    // by itself, and only then does the domain decide: a POSIX failure qualifies with EIO alone, a
    // file-read failure with any code.
    if (failure.cancellation || failure.openCleanupFailure) return false;
    if (failure.mountFailed) return true;
    switch (failure.domain) {
        case NativeOpenFailure::Domain::posix:
            return failure.code == EIO;
        case NativeOpenFailure::Domain::fileRead:
            return true;
        case NativeOpenFailure::Domain::other:
            return false;
    }
    // Only a domain value outside the enumerators gets here.
    return false;
}

bool revealAfterMountPreference(const UserDefaults& defaults) {
    return defaults.boolValue(UserDefaults::kRevealAfterMount).value_or(true);
}

}  // namespace tessarine
