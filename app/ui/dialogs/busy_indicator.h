#pragma once

#include <QProgressBar>
#include <QString>

namespace tessarine {

// The small indeterminate bar a sheet shows while it works, without text;
// `accessibleName` says what runs.
QProgressBar* makeBusyIndicator(const QString& accessibleName, QWidget* parent = nullptr);

}  // namespace tessarine
