/*
 * Estimates how hard a password is to guess and turns the estimate into a level, a bar fill and a
 * warning. The text is scanned by code point for character classes, which give a pool size; the
 * bits are log2 of that pool times the number of grapheme clusters, then cut for common fragments
 * and repetition. The advice checks length first and asks for the rating only when the length is
 * enough. The container limit stands apart and counts bytes.
 */
#include "app/ui/newstorage/password_strength.h"

#include <QCoreApplication>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/ui/newstorage/grapheme_text.h"

namespace tessarine {
namespace {

std::string strengthText(const char* key) { return QCoreApplication::translate("PasswordStrength", key).toStdString(); }

constexpr std::size_t kMinimumPasswordCharacters = 8;
constexpr std::size_t kMaximumContainerPasswordBytes = 511;

struct CharacterClasses {
    bool lowercase = false;
    bool uppercase = false;
    bool digit = false;
    bool other = false;
    bool beyondASCII = false;
};

// Caseless letters, marks and numbers other than decimal digits set no class of their own; outside
// ASCII they still count through beyondASCII. Titlecase letters count as uppercase.
CharacterClasses classesOf(const icu::UnicodeString& text) {
    CharacterClasses classes;
    // Steps by whole code points, so a surrogate pair is read once as one scalar.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 scalar = text.char32At(i);
        const uint32_t category = U_GET_GC_MASK(scalar);
        if (category & U_GC_LL_MASK) classes.lowercase = true;
        if (category & (U_GC_LU_MASK | U_GC_LT_MASK)) classes.uppercase = true;
        if (category & U_GC_ND_MASK) classes.digit = true;
        if (!(category & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK))) classes.other = true;
        if (scalar > 0x7F) classes.beyondASCII = true;
    }
    return classes;
}

bool containsCommonFragment(const icu::UnicodeString& text) {
    icu::UnicodeString lowered(text);
    lowered.toLower(icu::Locale::getRoot());
    std::string loweredUTF8;
    lowered.toUTF8String(loweredUTF8);
    return std::any_of(kCommonPasswordFragments.begin(), kCommonPasswordFragments.end(),
                       [&](std::string_view fragment) { return loweredUTF8.find(fragment) != std::string::npos; });
}

}  // namespace

std::string passwordStrengthLabel(int rawValue) {
    switch (rawValue) {
        case 1:
            return strengthText("Fair");
        case 2:
            return strengthText("Good");
        case 3:
            return strengthText("Strong");
        default:
            return strengthText("Weak");
    }
}

PasswordStrengthRating ratePasswordStrength(std::string_view password) {
    // The one case with a score of 0; any other text fills at least 0.05 of the bar.
    if (password.empty()) return {PasswordStrength::weak, 0.0};
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(password.data(), int32_t(password.size())));

    const CharacterClasses classes = classesOf(text);
    int pool = 0;
    if (classes.lowercase) pool = 26;
    if (classes.uppercase) pool += 26;
    if (classes.digit) pool += 10;
    if (classes.other) pool += 32;
    // Text beyond ASCII adds 64 to the pool: "é" alone gives 26 + 64 = 90, while a caseless script
    // alone gives 64.
    const int effectivePool = classes.beyondASCII ? pool + 64 : (pool < 3 ? 2 : pool);

    const std::vector<std::string> characters = graphemeClusters(password);
    // "Summer2024" has a pool of 62, about 5.95 bits for each of its 10 characters, so 59.5 bits:
    // fair, with a score near 0.6.
    double bits = std::log2(double(effectivePool)) * double(characters.size());
    // "password1" would reach about 46.5 bits and rate fair; the cut leaves about 16.3, which is
    // weak.
    if (containsCommonFragment(text)) bits *= 0.35;

    PasswordStrength level;
    const std::set<std::string> distinct(characters.begin(), characters.end());
    // Length alone must not help a repeated character: ten times "a" would count 47 bits, and is
    // held at 10. With 10 bits or fewer the next branch already gives weak.
    if (distinct.size() <= 2 && bits > 10) {
        level = PasswordStrength::weak;
        bits = 10;
    } else if (bits < 40) {
        level = PasswordStrength::weak;
    } else if (bits < 60) {
        level = PasswordStrength::fair;
    } else if (bits < 80) {
        level = PasswordStrength::good;
    } else {
        level = PasswordStrength::strong;
    }
    // The bar is full from 100 bits, though strong begins at 80.
    return {level, std::clamp(bits / 100, 0.05, 1.0)};
}

bool isPasswordTooShort(std::string_view password) {
    return !password.empty() && graphemeCount(password) < kMinimumPasswordCharacters;
}

bool isPasswordTooLongForContainer(std::string_view password) {
    // Bytes, not characters: 256 times "é" is 512 bytes in UTF-8 and too long, while 511 ASCII
    // characters still fit.
    return password.size() > kMaximumContainerPasswordBytes;
}

std::optional<std::string> passwordAdviceMessage(std::string_view password) {
    if (password.empty()) return std::nullopt;
    if (isPasswordTooShort(password)) return strengthText("Password must contain at least 8 characters.");
    // Eight lowercase letters give about 37.6 bits and are warned about; eight characters mixing
    // lowercase and digits give about 41.4 and pass, unless a fragment or repetition lowers them.
    if (ratePasswordStrength(password).level == PasswordStrength::weak)
        return strengthText("This password is easy to guess. Use a longer, less predictable password.");
    return std::nullopt;
}

std::string passwordTooLongMessage() { return strengthText("The password is too long for this container format."); }

}  // namespace tessarine
