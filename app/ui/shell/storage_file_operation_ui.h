#pragma once

// The closed-storage file operations as the menus and the notice presenter
// start them: one flow at a time, `isWorking` while it runs. The flow itself
// derives from this class.

#include <QObject>

#include <optional>
#include <string>

#include "app/protection/storage_guard_notice_presenter.h"
#include "app/runtime/alert_content.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

class StorageFileOperationUI : public QObject {
    Q_OBJECT

public:
    using Action = StorageFileOperationAction;

    bool isWorking() const noexcept { return working_; }

    // Starts the flow of `action` unless one runs (then false, nothing shown);
    // returns at once.
    virtual bool begin(Action action, std::optional<std::string> sourcePath,
                       std::optional<StorageGuardDeniedSource> deniedSource,
                       std::optional<StorageGuardDeniedSource> deniedReplacementTarget) = 0;

    // "Delete or replace the protected storage?": "Replace Storage File…",
    // "Delete Permanently…" (destructive) and "Cancel"; a well-formed source
    // is named.
    static AlertContent presentProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source);

Q_SIGNALS:
    void isWorkingChanged();

protected:
    void setWorking(bool working) {
        if (working_ == working) return;
        working_ = working;
        Q_EMIT isWorkingChanged();
    }

private:
    bool working_ = false;
};

}  // namespace tessarine
