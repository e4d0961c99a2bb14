#pragma once

// The order in which a person sees an alert's buttons, and the order Qt's own
// button box of this platform gives the same buttons by their roles.

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include <algorithm>
#include <string>
#include <vector>

#include "app/ui/dialogs/alert_content.h"
#include "app/ui/dialogs/alert_dialog.h"

namespace tessarine::testing {

inline std::vector<std::string> alertTitlesLeftToRight(const AlertDialog& dialog) {
    std::vector<QPushButton*> buttons = dialog.buttons();
    std::sort(buttons.begin(), buttons.end(), [&dialog](QPushButton* a, QPushButton* b) {
        return a->mapTo(&dialog, QPoint()).x() < b->mapTo(&dialog, QPoint()).x();
    });
    std::vector<std::string> titles;
    for (QPushButton* button : buttons) titles.push_back(button->text().toStdString());
    return titles;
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

}  // namespace tessarine::testing
