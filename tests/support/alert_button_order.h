#pragma once

// The order in which a person sees a window's or an alert's buttons, and the
// order Qt's own button box of this platform gives the same buttons by their
// roles.

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

#include "app/runtime/alert_content.h"
#include "app/ui/dialogs/alert_dialog.h"

namespace tessarine::testing {

// The titles of `buttons` of `window`, left to right.
inline std::vector<std::string> titlesLeftToRight(const QWidget& window, std::vector<QPushButton*> buttons) {
    std::sort(buttons.begin(), buttons.end(), [&window](QPushButton* a, QPushButton* b) {
        return a->mapTo(&window, QPoint()).x() < b->mapTo(&window, QPoint()).x();
    });
    std::vector<std::string> titles;
    for (QPushButton* button : buttons) titles.push_back(button->text().toStdString());
    return titles;
}

inline std::vector<std::string> alertTitlesLeftToRight(const AlertDialog& dialog) {
    return titlesLeftToRight(dialog, dialog.buttons());
}

inline std::vector<std::string> platformButtonTitles(const AlertContent& alert) {
    QDialog dialog;
    QDialogButtonBox box(&dialog);
    for (const AlertButton& button : alert.buttons)
        box.addButton(button.title, button.destructive ? QDialogButtonBox::DestructiveRole
                                    : button.isEscape  ? QDialogButtonBox::RejectRole
                                    : button.isDefault ? QDialogButtonBox::AcceptRole
                                                       : QDialogButtonBox::ActionRole);
    box.adjustSize();
    QList<QPushButton*> buttons = box.findChildren<QPushButton*>();
    std::sort(buttons.begin(), buttons.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    std::vector<std::string> titles;
    for (QPushButton* button : buttons) titles.push_back(button->text().toStdString());
    return titles;
}

// A window's cancelling and confirming buttons as the platform orders them.
inline std::vector<std::string> platformCancelConfirmTitles(const QString& cancel, const QString& confirm) {
    AlertContent alert;
    alert.buttons = {AlertButton{.title = confirm, .isDefault = true}, AlertButton{.title = cancel, .isEscape = true}};
    return platformButtonTitles(alert);
}

}  // namespace tessarine::testing
