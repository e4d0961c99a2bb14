#pragma once

// The alert of a storage protection denial notice and the choice its answer
// makes; the follow-up question is StorageFileOperationUI's.

#include <cstdint>
#include <optional>

#include "app/runtime/alert_content.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

enum class StorageProtectionNoticeChoice : uint8_t {
    dismiss = 0,
    openSettings = 1,
    deleteOrReplace = 2,
    deletePermanently = 3,
    replaceStorageFile = 4,
    rename = 5,
    moveToTrash = 6,
    none = 7,
};

// "OK", "Settings…" and, for a deletion or a change, the button that starts
// the operation with Tessarine; a deletion or a change with a well-formed
// source names it (a malformed one is shown as none).
AlertContent makeStorageProtectionBlockedAlert(StorageGuardDenialNotice::Reason reason, bool trashMove,
                                               const std::optional<StorageGuardDeniedSource>& source);

StorageProtectionNoticeChoice storageProtectionNoticeChoice(StorageGuardDenialNotice::Reason reason, int response,
                                                            bool trashMove);

}  // namespace tessarine
