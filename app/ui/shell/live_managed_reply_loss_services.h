#pragma once

#include "app/protection/storage_guard_client.h"
#include "app/ui/shell/managed_reply_loss_diagnostic.h"

namespace tessarine {

// The service at `endpoint` and the real fixture, whose rename goes through
// it; the alerts of `presenter`.
class LiveManagedReplyLossServices final : public ManagedReplyLossServices {
public:
    explicit LiveManagedReplyLossServices(
        AlertPresenter& presenter, StorageGuardClientEndpoint endpoint = StorageGuardClientEndpoint::fromEnvironment());

    AlertPresenter& presenter() override { return presenter_; }
    QCoro::Task<StorageGuardStatus> status() override;
    std::unique_ptr<ReplyLossFixture> prepare(const std::string& root) override;
    QCoro::Task<> inspect(StorageGuardOperationSpec spec) override;
    // Nothing: the alerts are the diagnostic process's only windows.
    void activate() override {}

private:
    AlertPresenter& presenter_;
    StorageGuardClientEndpoint endpoint_;
};

}  // namespace tessarine
