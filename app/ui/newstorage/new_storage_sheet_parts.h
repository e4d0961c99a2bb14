#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

namespace tessarine {

// The new-storage sheet's texts, the colours it names and the pieces its
// form is made of.
QString newStorageText(const char* key);

QColor systemRed();
QColor systemOrange();
QColor systemBlue();
QColor systemGreen();

// A label in the given colour, or in the palette's secondary colour.
void tintLabel(QWidget* label, std::optional<QColor> colour);
// A caption-sized font for `widget`.
void useCaptionFont(QWidget* widget);
// A wrapping caption note in the secondary colour.
QLabel* makeCaptionNote(const QString& text, QWidget* parent);
// A wrapping message in red; hidden while it has no text.
QLabel* makeRedMessage(QWidget* parent);
void showMessage(QLabel* label, const std::optional<std::string>& text);
// A one-point line across the form, inset 10 from the leading edge.
QWidget* makeFormDivider(QWidget* parent);

}  // namespace tessarine
