#pragma once

#include <QDialog>

#include <optional>
#include <vector>

#include "app/ui/dialogs/alert_content.h"

class QPushButton;

namespace tessarine {

// An AlertContent on screen: icon, message, informative text, accessory, and
// the buttons left to right in the AlertContent's order (never reordered by the
// platform's convention). A button closes the dialog with 1000 plus its
// index; Esc and closing the window choose the escape button, or abort with
// -1001 when the alert has none.
class AlertDialog final : public QDialog {
    Q_OBJECT

public:
    explicit AlertDialog(const AlertContent& spec, QWidget* parent = nullptr);

    const std::vector<QPushButton*>& buttons() const { return buttons_; }

    void reject() override;

private:
    std::vector<QPushButton*> buttons_;
    std::optional<int> escapeResponse_;
};

}  // namespace tessarine
