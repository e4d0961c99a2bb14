#pragma once

// What a test shares with the tessarinefs hosts it spawns, as the application
// shares it with them: a runtime directory of the test's own on tmpfs (the
// hand-over store and the host locks live in it), found by both through
// XDG_RUNTIME_DIR, with this process's keychain over it. Header only: the
// keychain library is linked by the executables that spawn hosts alone.

#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/live_keychain_items.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine::testing {

// Undone in reverse: the keychain first, then the variables, then the folder.
class HostRuntime {
public:
    // `pattern` ends in XXXXXX, below /dev/shm.
    explicit HostRuntime(const std::string& pattern) : directory_(pattern) {
        // A keychain folder of the caller's would take the store out of the runtime directory.
        environment_.set("TESSARINE_KEYCHAIN_DIR", nullptr);
        // Hosts would otherwise write into the user's own module log.
        environment_.set("TESSARINEFS_FILE_LOG", "0");
        keychain_.emplace(std::make_shared<LiveKeychainItems>());
    }
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    bool ready() const { return directory_.ready(); }
    const std::string& path() const { return directory_.path(); }
    // The hand-over store's folder.
    std::string keychainStore() const { return directory_.tessarineDirectory() + "/keychain"; }

private:
    PrivateRuntimeDirectory directory_;
    ScopedEnvironment environment_;
    std::optional<ScopedKeychainValue> keychain_;
};

}  // namespace tessarine::testing
