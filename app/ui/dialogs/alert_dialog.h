#pragma once

#include <QDialog>

#include <optional>
#include <vector>

#include "app/runtime/alert_content.h"

class QPushButton;

namespace tessarine {

// An AlertContent on screen: icon, message, informative text, accessory, and
// the buttons in the platform's order (QDialogButtonBox: the default button
// accepts, the escape button rejects, a destructive button is destructive).
// A button closes the dialog with 1000 plus its index in the AlertContent;
// Esc and closing the window choose the escape button, or abort with -1001
// when the alert has none. A destructive button never answers Return.
class AlertDialog final : public QDialog {
    Q_OBJECT

public:
    explicit AlertDialog(const AlertContent& spec, QWidget* parent = nullptr);

    const std::vector<QPushButton*>& buttons() const { return buttons_; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The alert never covers the field the user types in, in the window it
    // is about: it moves below that field, or above it.
    void keepClearOfTheFieldBelow();

    std::vector<QPushButton*> buttons_;
    std::optional<int> escapeResponse_;
};

}  // namespace tessarine
