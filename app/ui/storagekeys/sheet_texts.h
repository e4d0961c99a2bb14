#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

#include <optional>
#include <string>

class QVBoxLayout;

namespace tessarine {

// The password sheets' texts and the looks of their labels.
QString sheetText(const char* key);
// The stack of a sheet's page: no margins of its own, 12 between rows.
QVBoxLayout* pageStack(QWidget* page);
// A sheet's title: bold and larger than the body.
QLabel* makeTitleLabel(const QString& text, QWidget* parent);
// A note in a smaller font and the palette's secondary colour, wrapped.
QLabel* makeNoteLabel(const QString& text, QWidget* parent);
// A message in red, wrapped; hidden while it has no text.
QLabel* makeProblemLabel(QWidget* parent);
// Shows `text` in a problem label, or hides it.
void showProblem(QLabel* label, const std::optional<std::string>& text);
// The success mark: a filled green circle with a white check, `side` points.
QPixmap sheetSuccessMark(qreal scale, int side = 38);
// A small success mark before `text` in green, in a row of its own.
QWidget* makeSuccessHeading(const QString& text, QWidget* parent);
// A path in a note label on one line, cut in the middle to fit `width`, and
// whole in its tooltip.
void showElidedPath(QLabel* label, const QString& path, int width);

}  // namespace tessarine
