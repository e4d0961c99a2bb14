#pragma once

#include <cstdint>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_settings_model.h"

namespace tessarine {

// The service at `endpoint` (status, change, the two notice deliveries),
// logind, the uptime clock and real time; the presenter is left for the
// caller. Make them on the main actor.
class LiveSettingsModelServices final : public StorageGuardSettingsModel::Services {
public:
    explicit LiveSettingsModelServices(StorageGuardClientEndpoint endpoint);

    QCoro::Task<StorageGuardStatus> status() override;
    QCoro::Task<StorageGuardStatus> change(bool enabled) override;
    QCoro::Task<StorageGuardNoticeBatch> fetchNotices() override;
    QCoro::Task<void> acknowledgeNotices(Uuid instance, std::vector<Uuid> ids) override;
    QCoro::Task<bool> isConsoleSessionActive() override;
    QCoro::Task<StorageGuardNoticeUIEnvironment::Observation> observeEnvironment() override;
    uint64_t uptimeNanoseconds() override;

private:
    StorageGuardClientEndpoint endpoint_;
};

}  // namespace tessarine
