#pragma once

// The observable model of the user's cloud accounts that the tray's popover
// shows: each provider's stored account and whether it is connected. A
// refresh reloads every provider not being worked on, each load on its own
// stop token; a newer load of a provider cancels the older, so the last
// refresh wins. Main thread only.

#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "app/cloud/cloud_authorization.h"
#include "app/cloud/cloud_store_io.h"

namespace tessarine {

class CloudBrowserModel final : public QObject {
    Q_OBJECT

public:
    // One provider's stored state, read away from the main thread.
    using LoadState = std::function<QCoro::Task<CloudStoreIO::AccountState>(CloudProviderKind provider)>;

    explicit CloudBrowserModel(LoadState load = CloudStoreIO::loadAccountStateInBackground, QObject* parent = nullptr);
    // Cancels every load; none changes anything afterwards.
    ~CloudBrowserModel() override;

    const std::map<CloudProviderKind, CloudAccountRecord>& accounts() const noexcept { return accounts_; }
    const std::set<CloudProviderKind>& connectedProviders() const noexcept { return connectedProviders_; }
    const std::set<CloudProviderKind>& workingProviders() const noexcept { return workingProviders_; }
    const std::map<CloudProviderKind, std::string>& errors() const noexcept { return errors_; }
    void setWorkingProviders(std::set<CloudProviderKind> providers);
    CloudAuthorization& authorization() noexcept { return authorization_; }
    // The providers whose load runs.
    std::set<CloudProviderKind> loadingProviders() const;

    // Starts a reload of every provider not in workingProviders; returns at once.
    void refresh();

Q_SIGNALS:
    void accountsChanged();
    void connectedProvidersChanged();
    void workingProvidersChanged();
    void errorsChanged();

private:
    void apply(CloudProviderKind provider, const CloudStoreIO::AccountState& state);

    const LoadState load_;
    std::map<CloudProviderKind, CloudAccountRecord> accounts_;
    std::set<CloudProviderKind> connectedProviders_;
    std::set<CloudProviderKind> workingProviders_;
    std::map<CloudProviderKind, std::string> errors_;
    CloudAuthorization authorization_;
    std::map<CloudProviderKind, std::stop_source> tasks_;
};

}  // namespace tessarine
