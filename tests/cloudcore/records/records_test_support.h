#pragma once

// What the tests of the shared cloud records have in common: a keychain of
// their own on tmpfs, caches and runtime folders of their own, and Python's
// json module as the oracle of written bytes.

#include <memory>
#include <string>

#include "platform/keychain/hand_over_keychain_items.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

// The shared keychain over a hand-over store in a fresh folder on tmpfs,
// which forked processes share too.
class TmpfsRecordsKeychain {
public:
    TmpfsRecordsKeychain()
        : folder_("/dev/shm/tessarine-records-XXXXXX"),
          items_(std::make_shared<HandOverKeychainItems>(folder_.path() + "/keychain", folder_.path().size() + 1)),
          scope_(items_) {}

    HandOverKeychainItems& items() { return *items_; }
    // Where the store lives; another process opens it as this one does.
    const std::string& folder() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
    std::shared_ptr<HandOverKeychainItems> items_;
    ScopedKeychainValue scope_;
};

// XDG_CACHE_HOME naming a fresh folder for the scope.
class PrivateCaches {
public:
    PrivateCaches() : environment_("XDG_CACHE_HOME", folder_.path().c_str()) {}
    const std::string& path() const { return folder_.path(); }
    std::string application() const { return folder_.path() + "/com.ombrix.tessarinemount"; }
    std::string proxies() const { return application() + "/CloudDiskProxies"; }
    std::string bootstrap() const { return application() + "/CloudBootstrapCache-v1"; }

private:
    TemporaryFolder folder_;
    ScopedEnvironment environment_;
};

// What `python3 -c <program>` prints; the program is given as one
// single-quoted shell word.
inline std::string pythonOutput(const std::string& program) {
    int status = 0;
    std::string output = run("python3 -c '" + program + "'", &status);
    EXPECT_EQ(status, 0) << output;
    return output;
}

inline std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<uint8_t> bytesOfText(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace tessarine::testing
