#pragma once

// The stored cloud accounts of a test: the shared keychain serves items in
// memory for the scope, written and read by the shipped account store.

#include <memory>

#include "app/cloud/cloud_browser_model.h"
#include "app/cloud/cloud_store_io.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine::testing {

struct StoredCloudAccounts {
    StoredCloudAccounts() : keychain(std::make_shared<MemoryKeychainItems>()) {}

    // Signed in: the credential and the account record.
    static void connect(const CloudAccountRecord& account) {
        CloudStoreIO::saveCredential(
            CloudStoreIO::CredentialRecord{{"access", "refresh", 1}, account.provider, account.accountID}, account);
    }
    // Signed in once, then disconnected: the records stay, the mark joins them.
    static void disconnect(const CloudAccountRecord& account) {
        connect(account);
        CloudStoreIO::markDisconnected(account.provider);
    }
    // Waits for the model's loads, which read these items on threads of their own.
    static bool settled(const CloudBrowserModel& model) {
        return pumpUntil([&model] { return model.loadingProviders().empty(); });
    }

    ScopedKeychainValue keychain;
};

}  // namespace tessarine::testing
