#pragma once

#include <functional>
#include <string>

#include "app/settings/important_notification_hooks.h"

namespace tessarine {

class DesktopNotifications;

// The centre's hooks over `notifications` and the pending records of
// `store`; both outlive the hooks. The application is active when its
// windows have the focus. A test may answer one member its own way.
class DesktopNotificationHooks : public ImportantNotificationHooks {
public:
    DesktopNotificationHooks(DesktopNotifications& notifications, const PendingImportantNotificationStore& store,
                             std::function<void(const std::string&)> appendLog)
        : notifications_(notifications), store_(store), appendLog_(std::move(appendLog)) {}

    bool isApplicationActive() override;
    QCoro::Task<bool> authorizationGranted() override;
    QCoro::Task<> deliver(ImportantNotificationMessage message) override;
    QCoro::Task<std::optional<PendingImportantNotificationRecord>> takePending() override;
    void appendLog(const std::string& line) override;

private:
    DesktopNotifications& notifications_;
    const PendingImportantNotificationStore& store_;
    std::function<void(const std::string&)> appendLog_;
};

}  // namespace tessarine
