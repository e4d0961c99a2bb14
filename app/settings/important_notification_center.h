#pragma once

#include <QCoro/QCoroTask>

#include "app/settings/important_notification_hooks.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

// Shows important events as desktop notifications. Main actor only; the
// caller of post() never sees an error: problems go to the activity log.
class ImportantNotificationCenter {
public:
    // `hooks` outlives the centre.
    explicit ImportantNotificationCenter(ImportantNotificationHooks& hooks) : hooks_(hooks) {}

    QCoro::Task<> post(ImportantNotificationEvent event);
    // Turns the record of the previous logout, if any, into a notification.
    QCoro::Task<> deliverPending();

private:
    ImportantNotificationHooks& hooks_;
};

}  // namespace tessarine
