#pragma once

#include <functional>

#include "app/application/application_ports.h"

namespace tessarine {

class AlertPresenter;
class VolumeManager;

// The application's volumes over the shared volume manager; the quit's eject
// flow shows its alerts through `alerts`.
class LiveApplicationVolumes final : public ApplicationVolumes {
    Q_OBJECT
public:
    // `afterStartupCleanup` runs once the start-up clean-up has ended (or at
    // once without one); none: nothing.
    LiveApplicationVolumes(VolumeManager& manager, AlertPresenter& alerts,
                           std::function<QCoro::Task<>()> afterStartupCleanup = {}, QObject* parent = nullptr);

    std::vector<MountedVolume> volumes() const override;
    std::optional<ImportantNotificationMessage> latestWriteFailure() const override;
    void start(bool runStartupTasks) override;
    bool isTerminating() const override;
    void setTerminating(bool terminating) override;
    void appendLog(const std::string& message) override;
    QCoro::Task<bool> waitUntilIdleBeforeQuit() override;
    QCoro::Task<std::vector<MountedStorageRestoreRecord>> collectRestoreOnLaunchRecords(
        std::vector<MountedVolume> volumes) override;
    QCoro::Task<std::vector<VolumeEjectFailure>> ejectAllQuietly(std::vector<MountedVolume> volumes) override;
    QCoro::Task<EjectOutcome> ejectForQuit(std::vector<MountedVolume> volumes) override;
    QCoro::Task<> clearRestoreOnLaunchSnapshot() override;
    QCoro::Task<> saveRestoreOnLaunchSnapshot(std::vector<MountedStorageRestoreRecord> records) override;
    QCoro::Task<> removeExpiredCloudBootstrapCache() override;

private:
    VolumeManager& manager_;
    AlertPresenter& alerts_;
    std::function<QCoro::Task<>()> afterStartupCleanup_;
};

}  // namespace tessarine
