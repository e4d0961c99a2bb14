/*
 * Fetches the settings texts through formatVolumeText and builds the caption labels shared by the
 * settings and setup views.
 */
#include "app/ui/settings/settings_texts.h"

#include <QPalette>

#include "app/volumes/volume_texts.h"

namespace tessarine {
namespace {

void useCaptionFont(QLabel* label) {
    QFont font = label->font();
    // Relative to the label's own font: 10 points become 9.
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
}

}  // namespace

QString settingsText(std::string_view key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(formatVolumeText(key, arguments));
}

QLabel* makeCaptionLabel(const QString& text, QWidget* parent, bool secondary) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    useCaptionFont(label);
    // A palette role instead of a fixed colour, so the label follows a change of the palette.
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* makeErrorCaptionLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    useCaptionFont(label);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(Qt::red));
    label->setPalette(palette);
    label->hide();
    return label;
}

void showErrorCaption(QLabel* label, const std::optional<QString>& text) {
    // An absent text also clears the label, so no old error remains in it while it is hidden.
    label->setText(text.value_or(QString()));
    label->setVisible(text.has_value());
}

}  // namespace tessarine
