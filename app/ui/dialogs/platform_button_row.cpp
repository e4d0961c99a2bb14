#include "app/ui/dialogs/platform_button_row.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>

namespace tessarine {

void addPlatformButtons(QBoxLayout& row, QPushButton& cancel, QPushButton& confirm) {
    auto* box = new QDialogButtonBox(Qt::Horizontal);
    box->addButton(&cancel, QDialogButtonBox::RejectRole);
    box->addButton(&confirm, QDialogButtonBox::AcceptRole);
    row.addWidget(box);
}

}  // namespace tessarine
