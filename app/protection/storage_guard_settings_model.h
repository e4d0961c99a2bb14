#pragma once

// The application's long-lived model of storage protection: the last status,
// the switch of closed-storage protection and its status line, and the
// 2-second poll whose every tick runs one denial notice cycle (fetch, choose,
// wait for a presentable screen, warn, follow up, acknowledge). Lives on the
// main actor; see storage_guard_async.h about the Qt headers.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_notice_environment.h"
#include "app/protection/storage_guard_notice_presenter.h"
#include "app/protection/storage_guard_notice_selection.h"
#include "app/runtime/clock.h"
#include "app/runtime/owned_task.h"

namespace tessarine {

inline constexpr const char* kNoticeDeliverySubsystem = "com.ombrix.tessarinemount";
inline constexpr const char* kNoticeDeliveryCategory = "notice-delivery";

class StorageGuardSettingsModel : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::nanoseconds kPollInterval = std::chrono::seconds(2);
    static constexpr std::chrono::nanoseconds kClearFor = std::chrono::seconds(1);
    static constexpr std::chrono::nanoseconds kObservationInterval = std::chrono::milliseconds(500);

    // Everything outside the model. The protection exchanges throw a
    // StorageGuardClientFailure. The clock and the presenter are plain
    // members that whoever makes the services sets.
    class Services {
    public:
        virtual ~Services() = default;

        virtual QCoro::Task<StorageGuardStatus> status() = 0;
        // StorageGuardControlTransaction in change mode: the status of the reply.
        virtual QCoro::Task<StorageGuardStatus> change(bool enabled) = 0;
        // StorageGuardDenialNoticeDelivery::run: the pending batch, not consumed.
        virtual QCoro::Task<StorageGuardNoticeBatch> fetchNotices() = 0;
        // StorageGuardNoticeAcknowledgementDelivery::run.
        virtual QCoro::Task<void> acknowledgeNotices(Uuid instance, std::vector<Uuid> ids) = 0;
        virtual QCoro::Task<bool> isConsoleSessionActive() = 0;
        // StorageGuardNoticeUIEnvironment::current(), off the main actor.
        virtual QCoro::Task<StorageGuardNoticeUIEnvironment::Observation> observeEnvironment() = 0;
        // The service's uptime clock (CLOCK_MONOTONIC), in nanoseconds.
        virtual uint64_t uptimeNanoseconds() = 0;

        // The poll's timer and the wait's sleeps.
        std::shared_ptr<Clock> clock;
        std::shared_ptr<StorageGuardNoticePresenter> presenter;
    };

    explicit StorageGuardSettingsModel(std::unique_ptr<Services> services, QObject* parent = nullptr);
    ~StorageGuardSettingsModel() override;

    // Published state.
    const std::optional<StorageGuardStatus>& status() const noexcept { return status_; }
    bool isWorking() const noexcept { return isWorking_; }
    const std::optional<QString>& errorMessage() const noexcept { return errorMessage_; }
    bool polling() const noexcept { return polling_; }
    const StorageGuardNoticePresentationState& noticePresentation() const noexcept { return noticePresentation_; }

    // Starts the poll (once; later calls do nothing) and runs its first cycle at once.
    void startPolling();
    // Re-reads the status, unless a change is in progress.
    QCoro::Task<> refreshStatus();
    // Switches closed-storage protection through an authorized change.
    QCoro::Task<> setEnabled(bool enabled);
    bool canToggle() const noexcept;
    bool protectionEnabled() const noexcept;
    QString statusText() const;

    // One notice cycle.
    QCoro::Task<> deliverNotices();
    // Waits until a warning for `batch` may be shown: the screen clear for a
    // second, then the same service instance. Sets `status` when it answers true.
    QCoro::Task<bool> awaitPresentableEnvironment(StorageGuardNoticeBatch batch);

Q_SIGNALS:
    void statusChanged();
    void isWorkingChanged();
    void errorMessageChanged();

private:
    class PollingHold;
    enum class Choice { dismiss, openSettings, deleteOrReplace, rename, moveToTrash };

    static QCoro::Task<> refreshStatusOf(TaskOwner<StorageGuardSettingsModel> self);
    static QCoro::Task<> setEnabledOf(TaskOwner<StorageGuardSettingsModel> self, bool enabled);
    static QCoro::Task<> noticeCycle(TaskOwner<StorageGuardSettingsModel> self);
    static QCoro::Task<bool> awaitPresentable(TaskOwner<StorageGuardSettingsModel> self, StorageGuardNoticeBatch batch);
    static QCoro::Task<> present(TaskOwner<StorageGuardSettingsModel> self, StorageGuardNoticeBatch batch,
                                 StorageGuardNoticePresentationState::Selection selection);
    static QCoro::Task<> followUp(TaskOwner<StorageGuardSettingsModel> self, Uuid shownInstance,
                                  StorageGuardDenialNotice notice, Choice choice);
    static QCoro::Task<> acknowledge(TaskOwner<StorageGuardSettingsModel> self, StorageGuardNoticeBatch batch,
                                     std::vector<Uuid> ids);
    static QCoro::Task<std::optional<StorageGuardNoticeBatch>> fetchOrNone(TaskOwner<StorageGuardSettingsModel> self);

    bool busy() const;
    void setStatus(std::optional<StorageGuardStatus> status);
    void setWorking(bool working);
    void setErrorMessage(std::optional<QString> message);

    std::unique_ptr<Services> services_;
    std::optional<StorageGuardStatus> status_;
    bool isWorking_ = false;
    std::optional<QString> errorMessage_;
    std::unique_ptr<ClockTimer> timer_;
    bool polling_ = false;
    StorageGuardNoticePresentationState noticePresentation_;
};

}  // namespace tessarine
