#include "app/ui/dialogs/platform_button_row.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QStyle>

namespace tessarine {

void addPlatformButtons(QBoxLayout& row, QPushButton& cancel, QPushButton& confirm) {
    // The order QDialogButtonBox gives an accepting and a rejecting button,
    // without the box: it would make the confirming button the default one
    // when shown, and a window whose confirmation is destructive has none.
    const int layout = QApplication::style()->styleHint(QStyle::SH_DialogButtonLayout);
    const bool confirmFirst = layout == QDialogButtonBox::WinLayout || layout == QDialogButtonBox::KdeLayout;
    QPushButton& first = confirmFirst ? confirm : cancel;
    QPushButton& second = confirmFirst ? cancel : confirm;
    row.addWidget(&first);
    row.addWidget(&second);
    QWidget::setTabOrder(&first, &second);
}

}  // namespace tessarine
