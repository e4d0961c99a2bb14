// The accounts model over a gated store: each load waits until the test
// opens its gate with the state it is to bring, so that loads finish in any
// order the test picks.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QCoro/QCoroSignal>

#include "app/cloud/cloud_browser_model.h"

namespace tessarine {
namespace {

// One pending load. It is a QObject with a signal because that is what the coroutine of the load
// can wait for.
class AccountLoadGate final : public QObject {
    Q_OBJECT

public:
    CloudProviderKind provider = CloudProviderKind::googleDrive;
    CloudStoreIO::AccountState state;
    bool isOpen = false;
    // The state is stored before the signal goes out, as the signal resumes the load that reads
    // it.
    void open(CloudStoreIO::AccountState given) {
        state = std::move(given);
        isOpen = true;
        Q_EMIT opened();
    }

Q_SIGNALS:
    void opened();
};

struct GatedAccountStore {
    // Held by pointer so that a gate keeps its address when the vector grows; suspended loads
    // still refer to it.
    std::vector<std::unique_ptr<AccountLoadGate>> gates;

    // The store has to outlive the calls made through this function. Once a load is suspended it
    // uses nothing but its local `gate`: captures belong to the lambda and not to the coroutine
    // frame, so they may be gone if the model was destroyed in the meantime.
    CloudBrowserModel::LoadState loader() {
        return [this](CloudProviderKind provider) -> QCoro::Task<CloudStoreIO::AccountState> {
            gates.push_back(std::make_unique<AccountLoadGate>());
            AccountLoadGate* gate = gates.back().get();
            gate->provider = provider;
            co_await qCoro(gate, &AccountLoadGate::opened);
            co_return gate->state;
        };
    }
    // Opens every gate in [from, to) with the state `of` gives its provider.
    void open(size_t from, size_t to, const std::function<CloudStoreIO::AccountState(CloudProviderKind)>& of) {
        for (size_t i = from; i < to; ++i) gates[i]->open(of(gates[i]->provider));
        // Lets the resumed loads finish and the model take in their results before the test looks
        // at it.
        QCoreApplication::processEvents();
    }
};

CloudAccountRecord modelAccount(CloudProviderKind provider, const std::string& name) {
    return {provider, "id-" + name, name, std::nullopt};
}

TEST(CloudBrowserModel, TheSecondOfTwoRefreshesApplies) {
    GatedAccountStore store;
    CloudBrowserModel model(store.loader());
    int accountChanges = 0;
    QObject::connect(&model, &CloudBrowserModel::accountsChanged, [&accountChanges] { ++accountChanges; });
    model.refresh();
    model.refresh();
    // Five providers for each refresh: gates 0 to 4 belong to the first and 5 to 9 to the second,
    // which does not wait for the first to finish.
    ASSERT_EQ(store.gates.size(), 10u);
    // Two loads run for each provider, but a provider is listed once.
    EXPECT_EQ(model.loadingProviders().size(), 5u);
    // The newer refresh finishes first. The older answers that follow carry another name and "not
    // connected", so applying one of them would show in both checks below.
    store.open(5, 10, [](CloudProviderKind provider) {
        return CloudStoreIO::AccountState{modelAccount(provider, "second"), true};
    });
    store.open(0, 5, [](CloudProviderKind provider) {
        return CloudStoreIO::AccountState{modelAccount(provider, "first"), false};
    });
    ASSERT_EQ(model.accounts().size(), 5u);
    for (const auto& [provider, account] : model.accounts()) EXPECT_EQ(account.displayName, "second");
    EXPECT_EQ(model.connectedProviders().size(), 5u);
    // One change for each provider, all from the second refresh; a late answer that was applied
    // would raise the count.
    EXPECT_EQ(accountChanges, 5);
    EXPECT_TRUE(model.loadingProviders().empty());
}

TEST(CloudBrowserModel, SignedOutDisconnectedAndWorkingProviders) {
    GatedAccountStore store;
    CloudBrowserModel model(store.loader());
    model.refresh();
    // The starting point for the second round: all five providers have an account named "old" and
    // are connected.
    store.open(0, 5, [](CloudProviderKind provider) {
        return CloudStoreIO::AccountState{modelAccount(provider, "old"), true};
    });
    model.setWorkingProviders({CloudProviderKind::box});
    model.refresh();
    // 5 gates from the first refresh and 4 from the second.
    ASSERT_EQ(store.gates.size(), 9u);  // Box is not reloaded
    store.open(5, 9, [](CloudProviderKind provider) {
        switch (provider) {
            case CloudProviderKind::dropbox:  // disconnected: record and marker
                return CloudStoreIO::AccountState{modelAccount(provider, "new"), false};
            case CloudProviderKind::oneDrive:  // signed out
                return CloudStoreIO::AccountState{std::nullopt, false};
            default:
                return CloudStoreIO::AccountState{modelAccount(provider, "new"), true};
        }
    });
    EXPECT_EQ(model.accounts().at(CloudProviderKind::dropbox).displayName, "new");
    EXPECT_FALSE(model.connectedProviders().contains(CloudProviderKind::dropbox));
    EXPECT_FALSE(model.accounts().contains(CloudProviderKind::oneDrive));
    EXPECT_FALSE(model.connectedProviders().contains(CloudProviderKind::oneDrive));
    // Box keeps both its account and its connection from the first round, because no new load
    // could touch them.
    EXPECT_EQ(model.accounts().at(CloudProviderKind::box).displayName, "old");
    EXPECT_TRUE(model.connectedProviders().contains(CloudProviderKind::box));
    EXPECT_TRUE(model.loadingProviders().empty());
}

TEST(CloudBrowserModel, ReleasedMidLoadChangesNothingAfterwards) {
    GatedAccountStore store;
    int changes = 0;
    {
        // Destroyed at the end of this block with five loads still waiting. The counter is
        // declared outside, so a change reported later could still be counted.
        CloudBrowserModel model(store.loader());
        QObject::connect(&model, &CloudBrowserModel::accountsChanged, [&changes] { ++changes; });
        QObject::connect(&model, &CloudBrowserModel::connectedProvidersChanged, [&changes] { ++changes; });
        model.refresh();
    }
    // Resumes the loads after the model is gone; their results have to be dropped without reaching
    // it.
    store.open(0, 5, [](CloudProviderKind provider) {
        return CloudStoreIO::AccountState{modelAccount(provider, "late"), true};
    });
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace tessarine

#include "cloud_browser_model_test.moc"
