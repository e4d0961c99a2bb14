#pragma once

// The alerts of a refused storage file operation: the denial warning, raised
// above other applications' windows, and the delete-or-replace question.
// Their buttons answer 1000, 1001 and 1002 in the order they were added.

#include <QMessageBox>

#include <memory>
#include <optional>

#include "guard/protocol/control_records.h"

namespace tessarine {

// "OK", "Settings…" and, for a deletion or a change, the follow-up button;
// a deletion or a change names its file. Not yet shown.
std::unique_ptr<QMessageBox> makeDenialWarning(StorageGuardDenialNotice::Reason reason, bool trashMove,
                                               const std::optional<StorageGuardDeniedSource>& source);

// "Replace Storage File…", "Delete Permanently…" and "Cancel".
std::unique_ptr<QMessageBox> makeProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source);

// Runs `alert` modally and answers 1000 plus the index of the button chosen,
// 0 when the alert closed without one.
int runAlertModally(QMessageBox& alert);

// The same, with the alert kept above every other window while it runs; its
// window flags are restored afterwards. Stops the process off the main actor.
int presentGuardWarningAlert(QMessageBox& alert);

}  // namespace tessarine
