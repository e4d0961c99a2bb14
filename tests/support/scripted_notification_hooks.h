/*
 * The outer object holds the closures and hands out a small adapter that implements the interface
 * and refers back to it. Through that reference a test can set or replace closures after the
 * centre has been given hooks(). A closure has to be set by the time it is called.
 */
#pragma once

// ScriptedNotificationHooks: the notification centre's hooks as closures a
// test sets; each is read when the centre calls it.

#include <functional>

#include "app/settings/important_notification_hooks.h"

namespace tessarine::testing {

// An instance has to stay in place and outlive the users of hooks(), because bound_ refers to this
// very object.
class ScriptedNotificationHooks {
public:
    std::function<bool()> isApplicationActive;
    std::function<QCoro::Task<bool>()> authorizationGranted;
    std::function<QCoro::Task<>(ImportantNotificationMessage)> deliver;
    std::function<QCoro::Task<std::optional<PendingImportantNotificationRecord>>()> takePending;
    std::function<void(const std::string&)> appendLog;

    ImportantNotificationHooks& hooks() { return bound_; }

private:
    class Bound final : public ImportantNotificationHooks {
    public:
        explicit Bound(ScriptedNotificationHooks& closures) : c_(closures) {}

        bool isApplicationActive() override { return c_.isApplicationActive(); }
        QCoro::Task<bool> authorizationGranted() override { return c_.authorizationGranted(); }
        QCoro::Task<> deliver(ImportantNotificationMessage message) override { return c_.deliver(std::move(message)); }
        QCoro::Task<std::optional<PendingImportantNotificationRecord>> takePending() override {
            return c_.takePending();
        }
        void appendLog(const std::string& line) override { c_.appendLog(line); }

    private:
        ScriptedNotificationHooks& c_;
    };

    // Binding to *this during construction is fine, as the adapter just stores the reference and
    // calls nothing yet.
    Bound bound_{*this};
};

}  // namespace tessarine::testing
