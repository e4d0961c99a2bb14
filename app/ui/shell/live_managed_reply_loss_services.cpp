/*
 * Connects the reply-loss diagnostic to the real guard service. prepare wraps a new scope together
 * with a copy of the endpoint, so the rename that the fixture runs later goes to the same endpoint
 * that status and inspect use.
 */
#include "app/ui/shell/live_managed_reply_loss_services.h"

#include <utility>

#include "app/protection/storage_guard_async.h"
#include "app/protection/storage_guard_deliveries.h"

namespace tessarine {
namespace {

class LiveReplyLossFixture final : public ReplyLossFixture {
public:
    LiveReplyLossFixture(std::unique_ptr<StorageGuardReplyLossScope> scope, StorageGuardClientEndpoint endpoint)
        : scope_(std::move(scope)), endpoint_(std::move(endpoint)) {}
    const std::string& directoryPath() const override { return scope_->directoryPath(); }
    const StorageGuardOperationSpec& operation() const override { return scope_->capture()->spec; }
    StorageGuardReplyLossScope::State state() const override { return scope_->state(); }
    void executeOnce(std::shared_ptr<StorageGuardOperationTrace> trace) override {
        scope_->executeOnce(endpoint_, std::move(trace));
    }
    void verifyNormalResult(const std::string& path) const override { scope_->verifyRenamedFixture(path); }

private:
    // The fixture is the scope's only owner, so the scope ends with it.
    std::unique_ptr<StorageGuardReplyLossScope> scope_;
    StorageGuardClientEndpoint endpoint_;
};

}  // namespace

// The presenter is kept by reference and must outlive this object, while the endpoint is owned.
LiveManagedReplyLossServices::LiveManagedReplyLossServices(AlertPresenter& presenter,
                                                           StorageGuardClientEndpoint endpoint)
    : presenter_(presenter), endpoint_(std::move(endpoint)) {}

QCoro::Task<StorageGuardStatus> LiveManagedReplyLossServices::status() { return statusAsync(endpoint_); }

std::unique_ptr<ReplyLossFixture> LiveManagedReplyLossServices::prepare(const std::string& root) {
    return std::make_unique<LiveReplyLossFixture>(StorageGuardReplyLossScope::make(root), endpoint_);
}

// This is no coroutine itself: it returns the inspection's own task, and an exception from it
// surfaces where the diagnostic awaits.
QCoro::Task<> LiveManagedReplyLossServices::inspect(StorageGuardOperationSpec spec) {
    return StorageGuardFileOperationInspection::run(endpoint_, std::move(spec));
}

}  // namespace tessarine
