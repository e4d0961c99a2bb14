/*
 * Loads the stored state of each provider in its own coroutine and merges the results into the
 * account map and the connected set. An entry in tasks_ stands for the provider's current load:
 * refresh puts it there and apply takes it out. Stopping a load does not interrupt it, it only
 * keeps the result from being applied.
 */
#include "app/cloud/cloud_browser_model.h"

#include "app/runtime/owned_task.h"

namespace tessarine {

CloudBrowserModel::CloudBrowserModel(LoadState load, QObject* parent) : QObject(parent), load_(std::move(load)) {}

CloudBrowserModel::~CloudBrowserModel() {
    for (auto& [provider, task] : tasks_) task.request_stop();
}

void CloudBrowserModel::setWorkingProviders(std::set<CloudProviderKind> providers) {
    if (providers == workingProviders_) return;
    workingProviders_ = std::move(providers);
    Q_EMIT workingProvidersChanged();
}

std::set<CloudProviderKind> CloudBrowserModel::loadingProviders() const {
    std::set<CloudProviderKind> loading;
    for (const auto& [provider, task] : tasks_) loading.insert(provider);
    return loading;
}

void CloudBrowserModel::refresh() {
    for (const CloudProviderKind provider : kAllCloudProviders) {
        if (workingProviders_.contains(provider)) continue;
        // The old source must be stopped before its entry is overwritten below; afterwards nothing
        // could stop that load, and its older result could replace the newer one.
        if (const auto running = tasks_.find(provider); running != tasks_.end()) running->second.request_stop();
        std::stop_source task;
        // The token is taken before the move, since a moved-from stop_source has no stop state.
        const std::stop_token stop = task.get_token();
        tasks_[provider] = std::move(task);
        const LoadState load = load_;
        startOwnedTask(this, [provider, stop, load](TaskOwner<CloudBrowserModel> self) -> QCoro::Task<> {
            QCoro::Task<CloudStoreIO::AccountState> loading = load(provider);
            const CloudStoreIO::AccountState state = co_await std::move(loading);
            // The reads ran to their end; a cancelled load only drops its result.
            if (stop.stop_requested() || !self.alive()) co_return;
            self->apply(provider, state);
        });
    }
}

// Compares the result with what is held and signals only differences, each after its container has
// changed, so a slot reads the new value. Reloading an unchanged account emits nothing.
void CloudBrowserModel::apply(CloudProviderKind provider, const CloudStoreIO::AccountState& state) {
    const auto known = accounts_.find(provider);
    if (state.account) {
        if (known == accounts_.end() || !(known->second == *state.account)) {
            accounts_[provider] = *state.account;
            Q_EMIT accountsChanged();
        }
    } else if (known != accounts_.end()) {
        accounts_.erase(known);
        Q_EMIT accountsChanged();
    }
    if (state.isConnected != connectedProviders_.contains(provider)) {
        if (state.isConnected) {
            connectedProviders_.insert(provider);
        } else {
            connectedProviders_.erase(provider);
        }
        Q_EMIT connectedProvidersChanged();
    }
    tasks_.erase(provider);
}

}  // namespace tessarine
