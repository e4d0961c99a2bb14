#pragma once

// The read-only text views alerts carry below their informative text.

#include <QPlainTextEdit>
#include <QString>

#include <memory>

namespace tessarine {

// Monospaced small text, 520 px wide and as high as the text (at least 72,
// at most 220 px), with a vertical scroll bar only when the text is taller.
std::unique_ptr<QPlainTextEdit> makeMonospacedDetailsView(const QString& text);

// Paths in the small system font, wrapped inside 440 px, as high as the text
// up to a third of the available screen height and never above 220 px, with
// a vertical scroll bar only when the text is taller.
std::unique_ptr<QPlainTextEdit> makePathsAccessoryView(const QString& text);

}  // namespace tessarine
