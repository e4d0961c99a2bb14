#pragma once

// The alerts of the storage file operations: the confirmation of one
// captured operation and the failure alert of a failure class (0 to 11, see
// storageGuardExitCode). The caller runs them.

#include <QString>

#include <cstdint>

#include "app/runtime/alert_content.h"
#include "guard/protocol/operation_records.h"

namespace tessarine {

// "Confirm storage file operation" with the operation's text, its paths and
// the first button "Delete Permanently", "Replace" (both destructive),
// "Move to Trash" or "Continue", then "Cancel" (Esc). Continue only on 1000.
AlertContent makeStorageFileOperationConfirmation(const StorageGuardOperationSpec& operation);

// The class's title and text, with the may-have-changed paragraph when asked;
// one button "OK". A class above 11 is shown as 11.
AlertContent makeStorageFileOperationFailureAlert(uint8_t kind, bool mayHaveChanged);

// A paths accessory: "label:" and the path below it.
AlertAccessory labelledPathAccessory(const QString& label, const std::string& path);

}  // namespace tessarine
