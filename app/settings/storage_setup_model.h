#pragma once

// The setup checklist: one check of the three steps at a time, shared by
// every caller that comes while it runs, and a loop that checks again every
// pause until the setup is complete or stopped. A check publishes only when
// nothing stopped the checklist since it began. Main actor only.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/runtime/owned_task.h"
#include "app/runtime/shared_task.h"
#include "app/settings/storage_setup_snapshot.h"

namespace tessarine {

class StorageSetupModel : public QObject {
    Q_OBJECT

public:
    class Hooks {
    public:
        virtual ~Hooks() = default;

        virtual QCoro::Task<StorageSetupSnapshot> load() = 0;
        // Asks for a fresh look at the components; answers at once.
        virtual void prepare() = 0;
        // Opens the settings of step 0, 1 or 2.
        virtual void openSettings(int step) = 0;
        // Waits between checks; a stop ends it with an error.
        virtual QCoro::Task<void> pause(std::stop_token stop) = 0;
    };

    // A running check holds the hooks.
    explicit StorageSetupModel(std::shared_ptr<Hooks> hooks, QObject* parent = nullptr);
    ~StorageSetupModel() override;

    const StorageSetupSnapshot& snapshot() const noexcept { return snapshot_; }
    bool isChecking() const noexcept { return isChecking_; }
    Hooks& hooks() const noexcept { return *hooks_; }
    const QUuid& epoch() const noexcept { return epoch_; }
    bool isMonitoring() const noexcept { return monitorStop_.has_value(); }

    // Called when a check ends with a complete snapshot.
    std::function<void()> onReady;

    // Runs one check, or joins the one running; returns when it has ended.
    QCoro::Task<> refresh();
    // Prepares the components and starts the loop, unless a loop was started
    // since the last stop (even one that has ended).
    void startMonitoring();
    // Drops the running check and the loop; the snapshot stays.
    void stop();

Q_SIGNALS:
    void snapshotChanged();
    void isCheckingChanged();

private:
    static QCoro::Task<> refreshOf(TaskOwner<StorageSetupModel> self);
    static QCoro::Task<> check(TaskOwner<StorageSetupModel> self, QUuid epoch, std::stop_token cancelled);
    static QCoro::Task<> monitor(TaskOwner<StorageSetupModel> self, std::stop_token stop);

    void setSnapshot(StorageSetupSnapshot snapshot);
    void setChecking(bool checking);

    std::shared_ptr<Hooks> hooks_;
    StorageSetupSnapshot snapshot_;
    bool isChecking_ = false;
    QUuid epoch_;
    std::optional<SharedTask<void>> refreshTask_;
    std::stop_source refreshStop_;
    std::optional<std::stop_source> monitorStop_;
};

// The name of the running program, as the system knows it.
std::string processName();

}  // namespace tessarine
