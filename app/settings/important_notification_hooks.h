#pragma once

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "app/settings/pending_important_notification_store.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// What the notification centre reaches on the desktop: the application's
// focus, the notification server and the previous logout's record. Main
// actor only.
class ImportantNotificationHooks {
public:
    virtual ~ImportantNotificationHooks() = default;

    virtual bool isApplicationActive() = 0;
    // Whether notifications may be shown; throws when that cannot be told.
    virtual QCoro::Task<bool> authorizationGranted() = 0;
    // Throws when the message could not be handed to the server.
    virtual QCoro::Task<> deliver(ImportantNotificationMessage message) = 0;
    // The previous logout's record, taken from its store.
    virtual QCoro::Task<std::optional<PendingImportantNotificationRecord>> takePending() = 0;
    virtual void appendLog(const std::string& line) = 0;
};

}  // namespace tessarine
