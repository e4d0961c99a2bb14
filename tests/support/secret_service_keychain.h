#pragma once

// The live keychain of a test over a Secret Service of the test's own.

#include <memory>

#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/keychain/secret_service_keychain_items.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/secret_service_fixture.h"

namespace tessarine::testing {

// Lasting secrets go to `secrets` (found through the session bus variable),
// hand-over items to a store below its folder; the shared keychain serves
// both for the scope.
class SecretServiceKeychain {
public:
    explicit SecretServiceKeychain(const TestSecretService& secrets)
        : SecretServiceKeychain(secrets,
                                std::make_shared<HandOverKeychainItems>(secrets.root() + "/runtime/tessarine/keychain",
                                                                        secrets.root().size() + 8)) {}
    // With hand-over items in `handOver`: the store of the environment when a
    // process the test starts, such as the file-system host, reads them there.
    SecretServiceKeychain(const TestSecretService& secrets, std::shared_ptr<KeychainItems> handOver)
        : environment_("DBUS_SESSION_BUS_ADDRESS", secrets.busAddress().c_str()),
          items_(
              std::make_shared<LiveKeychainItems>(std::move(handOver), std::make_shared<SecretServiceKeychainItems>())),
          keychain_(items_) {}
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    const std::shared_ptr<LiveKeychainItems>& items() const { return items_; }

private:
    ScopedEnvironment environment_;
    std::shared_ptr<LiveKeychainItems> items_;
    ScopedKeychainValue keychain_;
};

}  // namespace tessarine::testing
