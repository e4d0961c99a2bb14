#include "app/ui/storagekeys/sheet_texts.h"

#include <QCoreApplication>
#include <QPalette>

#include <optional>
#include <string>

namespace tessarine {

QString sheetText(const char* key) { return QCoreApplication::translate("StoragePasswordSheet", key); }

QLabel* makeTitleLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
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
    label->hide();
    return label;
}

void showProblem(QLabel* label, const std::optional<std::string>& text) {
    label->setText(text ? QString::fromStdString(*text) : QString());
    label->setVisible(text.has_value());
}

}  // namespace tessarine
