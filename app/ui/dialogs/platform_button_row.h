#pragma once

// The confirming and cancelling buttons of a window in the platform's order
// and spacing (QDialogButtonBox), so that every window and alert orders them
// alike. The buttons keep their own signals; the box connects nothing.

class QBoxLayout;
class QPushButton;

namespace tessarine {

// Adds `cancel` (reject) and `confirm` (accept) to the end of `row`.
void addPlatformButtons(QBoxLayout& row, QPushButton& cancel, QPushButton& confirm);

}  // namespace tessarine
