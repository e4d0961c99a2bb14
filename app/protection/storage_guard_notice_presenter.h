#pragma once

// What the notice cycle needs of the windowed application: its modal state,
// the storage file operations interface, the warning and the delete-or-
// replace question (both modal, on the main actor), and the Settings window.

#include <optional>

#include "guard/protocol/control_records.h"

namespace tessarine {

// The actions of the storage file operations interface.
enum class StorageFileOperationAction { trash, deletion, rename, replace };

class StorageGuardNoticePresenter {
public:
    // Modal responses of an alert's buttons, in their order.
    static constexpr int kFirstButton = 1000;
    static constexpr int kSecondButton = 1001;
    static constexpr int kThirdButton = 1002;

    virtual ~StorageGuardNoticePresenter() = default;

    virtual bool hasModalWindow() const = 0;
    // A storage file operation flow is running.
    virtual bool fileOperationsWorking() const = 0;
    // Builds the warning for `notice` and runs it modally, above other
    // applications' windows; answers the response of the button chosen.
    virtual int presentWarning(const StorageGuardDenialNotice& notice) = 0;
    // "Delete or replace the protected storage?": 1000 replace, 1001 delete.
    virtual int presentProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source) = 0;
    // Starts a storage file operation flow with no preselected file.
    virtual void beginFileOperation(StorageFileOperationAction action,
                                    const std::optional<StorageGuardDeniedSource>& source,
                                    const std::optional<StorageGuardDeniedSource>& destination) = 0;
    virtual void showSettingsWindow() = 0;
};

}  // namespace tessarine
