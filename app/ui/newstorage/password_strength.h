#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tessarine {

enum class PasswordStrength : int { weak = 0, fair = 1, good = 2, strong = 3 };

// "Weak", "Fair", "Good", "Strong", localized; any other value is "Weak".
std::string passwordStrengthLabel(int rawValue);
inline std::string passwordStrengthLabel(PasswordStrength level) { return passwordStrengthLabel(int(level)); }

struct PasswordStrengthRating {
    PasswordStrength level = PasswordStrength::weak;
    // The filled part of the strength bar, 0 to 1.
    double score = 0;
};

// Lowercase fragments whose presence anywhere cuts the estimate, in the
// order they are tried.
inline constexpr std::array<std::string_view, 6> kCommonPasswordFragments = {"password", "qwerty",  "123456",
                                                                             "abcdef",   "letmein", "tessarine"};

// An estimate from the character classes used and the number of
// user-perceived characters, cut for a common fragment and clamped for
// passwords of one or two distinct characters. Any text rates.
PasswordStrengthRating ratePasswordStrength(std::string_view password);

// Not empty and fewer than 8 user-perceived characters.
bool isPasswordTooShort(std::string_view password);
// More than the 511 UTF-8 bytes a container's key derivation takes.
bool isPasswordTooLongForContainer(std::string_view password);

// The first warning under a password: too short, else easy to guess; none
// for an empty or acceptable password.
std::optional<std::string> passwordAdviceMessage(std::string_view password);
// The warning for a container password over the byte limit.
std::string passwordTooLongMessage();

}  // namespace tessarine
