#pragma once

// The confirming and cancelling buttons of a window in the platform's order
// (QDialogButtonBox's), so that every window and alert orders them alike. The
// buttons keep their own signals, and their default state.

class QBoxLayout;
class QPushButton;

namespace tessarine {

// Adds `cancel` (reject) and `confirm` (accept) to the end of `row`.
void addPlatformButtons(QBoxLayout& row, QPushButton& cancel, QPushButton& confirm);

}  // namespace tessarine
