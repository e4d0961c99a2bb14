/*
 * Makes and updates the small styled pieces of the new-storage form: captions, red messages and
 * dividers. Captions and messages share one font scale and one tinting routine, so a label's
 * colour is changed through its palette and foreground role together. A red message starts hidden,
 * and its text, accessible name and visibility then change together.
 */
#include "app/ui/newstorage/new_storage_sheet_parts.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPalette>

namespace tessarine {

QString newStorageText(const char* key) { return QCoreApplication::translate("NewContainerView", key); }

QColor systemRed() { return {215, 0, 21}; }
QColor systemOrange() { return {201, 52, 0}; }
QColor systemBlue() { return {0, 88, 208}; }
QColor systemGreen() { return {36, 138, 61}; }

void tintLabel(QWidget* label, std::optional<QColor> colour) {
    // Both text roles get the colour, on a copy of the label's present palette, so its other
    // colours stay.
    if (colour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *colour);
        palette.setColor(QPalette::Text, *colour);
        label->setPalette(palette);
        label->setForegroundRole(QPalette::WindowText);
    } else {
        // An empty palette drops any colour set earlier, and the label takes its inherited colours
        // again; the role then picks the secondary one.
        label->setPalette(QPalette());
        label->setForegroundRole(QPalette::PlaceholderText);
    }
}

void useCaptionFont(QWidget* widget) {
    QFont font = widget->font();
    // Relative to the widget's present font, so a second call shrinks it again: 13 points become
    // 11.05, then about 9.4.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    widget->setFont(font);
}

QLabel* makeCaptionNote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    useCaptionFont(label);
    tintLabel(label, std::nullopt);
    return label;
}

QLabel* makeRedMessage(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    useCaptionFont(label);
    tintLabel(label, systemRed());
    label->hide();
    return label;
}

void showMessage(QLabel* label, const std::optional<std::string>& text) {
    const QString shown = text ? QString::fromStdString(*text) : QString();
    // Setting the text is skipped when nothing changed, so repeated refreshes cost no new layout.
    if (label->text() != shown) label->setText(shown);
    label->setAccessibleName(shown);
    label->setVisible(text.has_value());
}

QWidget* makeFormDivider(QWidget* parent) {
    // The holder carries the inset, so the line itself can fill its row.
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(10, 0, 0, 0);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // A plain frame is drawn in its foreground colour, so this role is what colours the line.
    line->setForegroundRole(QPalette::Mid);
    row->addWidget(line);
    return holder;
}

}  // namespace tessarine
