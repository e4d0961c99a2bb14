#pragma once

#include <QLabel>
#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// The settings and setup windows' texts: the English text is the key, with
// the Linux wording where the key names a place of another system; each
// "%@" or "%lld" takes the next argument.
QString settingsText(std::string_view key, const std::vector<std::string>& arguments = {});

// An explanation: wrapped, in the caption font and the palette's secondary
// colour, or the normal text colour for a status line.
QLabel* makeCaptionLabel(const QString& text, QWidget* parent, bool secondary = true);
// An error text in the caption font and red; hidden while there is none.
QLabel* makeErrorCaptionLabel(QWidget* parent);
void showErrorCaption(QLabel* label, const std::optional<QString>& text);

}  // namespace tessarine
