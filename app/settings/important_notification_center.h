#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "app/settings/pending_important_notification_store.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// Shows important events as desktop notifications. Main actor only; the
// caller of post() never sees an error: problems go to the activity log.
class ImportantNotificationCenter {
public:
    struct Hooks {
        std::function<bool()> isApplicationActive;
        // Whether notifications may be shown; throws when that cannot be told.
        std::function<QCoro::Task<bool>()> authorizationGranted;
        // Throws when the message could not be handed to the server.
        std::function<QCoro::Task<>(ImportantNotificationMessage)> deliver;
        // The previous logout's record, taken from its store.
        std::function<QCoro::Task<std::optional<PendingImportantNotificationRecord>>()> takePending;
        std::function<void(const std::string&)> appendLog;
    };

    explicit ImportantNotificationCenter(Hooks hooks);

    QCoro::Task<> post(ImportantNotificationEvent event);
    // Turns the record of the previous logout, if any, into a notification.
    QCoro::Task<> deliverPending();

private:
    Hooks hooks_;
};

}  // namespace tessarine
