#pragma once

// An alert as a value: what the builders make and a presenter shows. Buttons
// answer 1000, 1001, 1002… in their order; an alert closed without one of
// them (its modal session aborted) answers -1001.

#include <QString>

#include <optional>
#include <vector>

namespace tessarine {

inline constexpr int kAlertFirstButtonResponse = 1000;
inline constexpr int kAlertSecondButtonResponse = 1001;
inline constexpr int kAlertThirdButtonResponse = 1002;
inline constexpr int kAlertAbortResponse = -1001;

struct AlertButton {
    QString title;
    bool isDefault = false;    // chosen by Return
    bool isEscape = false;     // chosen by Esc
    bool destructive = false;  // drawn as a warning; it behaves like any other button
    friend bool operator==(const AlertButton&, const AlertButton&) = default;
};

// Read-only text below the informative text: monospaced details, or a list
// of paths in the system font.
struct AlertAccessory {
    enum class Kind { details, paths };
    Kind kind = Kind::details;
    QString text;
    friend bool operator==(const AlertAccessory&, const AlertAccessory&) = default;
};

struct AlertContent {
    enum class Style { warning, informational, critical };
    Style style = Style::warning;
    QString message;
    QString informativeText;
    std::optional<AlertAccessory> accessory;
    std::vector<AlertButton> buttons;
    friend bool operator==(const AlertContent&, const AlertContent&) = default;
};

}  // namespace tessarine
