/*
 * Builds a fixed 48 by 12 px progress bar that belongs to its parent, or to the caller without
 * one.
 */
#include "app/ui/dialogs/busy_indicator.h"

namespace tessarine {

QProgressBar* makeBusyIndicator(const QString& accessibleName, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // Equal bounds of 0 make QProgressBar show motion instead of a share done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 12);
    bar->setAccessibleName(accessibleName);
    return bar;
}

}  // namespace tessarine
