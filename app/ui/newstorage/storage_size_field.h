#pragma once

#include <QLineEdit>
#include <QValidator>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tessarine {

// A size in MB as typed: ASCII digits only, no leading zero, and a value
// that fits in a signed 64-bit integer. Anything else is no size.
std::optional<int64_t> parseSize(std::string_view text);

// Which texts the size field may hold: empty while typing, a size, nothing
// else. A refused keystroke or paste never reaches the field.
class NewStorageSizeValidator final : public QValidator {
    Q_OBJECT

public:
    using QValidator::QValidator;
    State validate(QString& input, int& position) const override;
};

// The size field of a new container, bound to a size in MB: every accepted
// edit hands the number over (an empty field is 0), and a bound value is
// written back only when it differs from what the text says, so the text
// being typed and its caret stay put.
class NewStorageSizeField final : public QLineEdit {
    Q_OBJECT

public:
    explicit NewStorageSizeField(QWidget* parent = nullptr);

    std::function<void(int64_t value)> onValueChanged;
    // Model to field.
    void setBoundValue(int64_t value);
};

}  // namespace tessarine
