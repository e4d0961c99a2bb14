/*
 * Turns events into desktop notifications through the hooks and logs failed hook calls instead of
 * passing them on. post() builds the message, checks the focus, then the permission, and only then
 * delivers. deliverPending() rebuilds a stored record as an event and sends it through post(), so
 * the same checks apply to it.
 */
#include "app/settings/important_notification_center.h"

#include "app/volumes/important_notification_message.h"
#include "app/volumes/mount_error.h"

namespace tessarine {

QCoro::Task<> ImportantNotificationCenter::post(ImportantNotificationEvent event) {
    const ImportantNotificationMessage message = importantNotificationMessage(event);
    // Comes before the permission question, so a message dropped for focus neither asks the server
    // nor writes a log line.
    if (message.onlyWhenApplicationInactive && hooks_.isApplicationActive()) co_return;

    bool granted = false;
    try {
        // The call and the await both stand inside the try, since either may throw.
        QCoro::Task<bool> asking = hooks_.authorizationGranted();
        granted = co_await std::move(asking);
    } catch (...) {
        hooks_.appendLog("important notification delivery failed: " + describeError(std::current_exception()));
        co_return;
    }
    if (!granted) {
        hooks_.appendLog("important notification not delivered because permission is disabled");
        co_return;
    }
    try {
        QCoro::Task<> delivering = hooks_.deliver(message);
        co_await std::move(delivering);
    } catch (...) {
        hooks_.appendLog("important notification delivery failed: " + describeError(std::current_exception()));
    }
}

QCoro::Task<> ImportantNotificationCenter::deliverPending() {
    std::optional<PendingImportantNotificationRecord> record;
    try {
        QCoro::Task<std::optional<PendingImportantNotificationRecord>> taking = hooks_.takePending();
        record = co_await std::move(taking);
    } catch (...) {
        hooks_.appendLog("pending important notification could not be read: " +
                         describeError(std::current_exception()));
        co_return;
    }
    // No record is not an error and leaves no log line.
    if (!record) co_return;
    ImportantNotificationEvent event;
    event.kind = ImportantNotificationEvent::Kind::previousSystemTerminationIssue;
    event.count = record->failedEjectionCount;
    event.cleanupDidNotFinish = record->cleanupDidNotFinish;
    QCoro::Task<> posting = post(std::move(event));
    co_await std::move(posting);
}

}  // namespace tessarine
