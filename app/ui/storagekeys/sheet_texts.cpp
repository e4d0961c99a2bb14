/*
 * Builds the labels, page layouts and success mark that the storage key sheets have in common, and
 * looks up their texts. Each widget is created under the parent passed in, so Qt's parent
 * ownership frees it. The make functions set the look once; the show functions are called again
 * whenever the content changes.
 */
#include "app/ui/storagekeys/sheet_texts.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QVBoxLayout>

#include <optional>
#include <string>

#include "platform/text/localized_texts.h"

namespace tessarine {

QString sheetText(const char* key) {
    const std::string shown(localizedVolumeText(key));
    // Two lookups in a row: the key gives a text, and that text is the source string for Qt, which
    // returns it as it is when no translation is installed. `shown` is a named string so that
    // c_str() stays valid during the call.
    return QCoreApplication::translate("StoragePasswordSheet", shown.c_str());
}

QVBoxLayout* pageStack(QWidget* page) {
    auto* stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    return stack;
}

QLabel* makeTitleLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    // Relative to the inherited font, so a body of 10 points gives a title of 13.5.
    font.setPointSizeF(font.pointSizeF() * 1.35);
    label->setFont(font);
    return label;
}

QLabel* makeNoteLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* makeProblemLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(Qt::red));
    label->setPalette(palette);
    // Starts hidden, because an empty label would still take up a row; showProblem makes it
    // visible.
    label->hide();
    return label;
}

void showProblem(QLabel* label, const std::optional<std::string>& text) {
    label->setText(text ? QString::fromStdString(*text) : QString());
    label->setVisible(text.has_value());
}

QPixmap sheetSuccessMark(qreal scale, int side) {
    // The size is in device pixels and cut to whole ones: side 18 at scale 2 gives 36, at scale
    // 1.25 it gives 22 from 22.5.
    QPixmap pixmap(int(side * scale), int(side * scale));
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The shapes below are drawn on a grid of 38 units. The device pixel ratio is already set on
    // the pixmap, so only the side is scaled here: for side 18 the factor is about 0.47 and the
    // circle, 36 units wide, comes to about 17 points.
    painter.scale(side / 38.0, side / 38.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(52, 168, 83));
    painter.drawEllipse(QRectF(1, 1, 36, 36));
    QPainterPath check;
    check.moveTo(11, 19.5);
    check.lineTo(16.5, 25);
    check.lineTo(27, 13.5);
    painter.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(check);
    return pixmap;
}

QWidget* makeSuccessHeading(const QString& text, QWidget* parent) {
    auto* heading = new QWidget(parent);
    auto* row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    auto* mark = new QLabel(heading);
    mark->setPixmap(sheetSuccessMark(heading->devicePixelRatioF(), 18));
    auto* label = new QLabel(text, heading);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(36, 138, 61));
    label->setPalette(palette);
    // The mark is a picture without text, so assistive tools get the heading as its name.
    mark->setAccessibleName(text);
    row->addWidget(mark);
    row->addWidget(label);
    row->addStretch();
    return heading;
}

void showElidedPath(QLabel* label, const QString& path, int width) {
    label->setWordWrap(false);
    // Measured with the label's present font, so the font has to be set before this call and the
    // path shown again after a change of font or width.
    label->setText(label->fontMetrics().elidedText(path, Qt::ElideMiddle, width));
    label->setToolTip(path);
}

}  // namespace tessarine
