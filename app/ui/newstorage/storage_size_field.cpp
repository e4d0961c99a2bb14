/*
 * Keeps a line edit and a size in MB in step, with one parser behind the validator, the edit
 * callback and the write-back. A parsed size is at least 1, which leaves 0 free to mean an empty
 * field.
 */
#include "app/ui/newstorage/storage_size_field.h"

#include <QCoreApplication>

#include <limits>

namespace tessarine {

std::optional<int64_t> parseSize(std::string_view text) {
    if (text.empty() || text.front() == '0') return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, so the sum cannot overflow: after 922337203685477580 a last
        // digit of 7 is accepted and 8 is refused.
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QValidator::State NewStorageSizeValidator::validate(QString& input, int&) const {
    // Intermediate rather than Invalid, or the user could not clear the field to type another
    // size.
    if (input.isEmpty()) return Intermediate;
    return parseSize(input.toStdString()) ? Acceptable : Invalid;
}

NewStorageSizeField::NewStorageSizeField(QWidget* parent) : QLineEdit(parent) {
    setValidator(new NewStorageSizeValidator(this));
    setPlaceholderText(QCoreApplication::translate("NewContainerView", "MB"));
    setFixedWidth(90);
    // textEdited fires for the user's edits but not for setText, so a value written by
    // setBoundValue is not reported back.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (onValueChanged) onValueChanged(parseSize(text.toStdString()).value_or(0));
    });
}

void NewStorageSizeField::setBoundValue(int64_t value) {
    if (parseSize(text().toStdString()).value_or(0) == value) return;
    // Any value below 1 clears the field, which brings the placeholder back.
    setText(value >= 1 ? QString::number(value) : QString());
}

}  // namespace tessarine
