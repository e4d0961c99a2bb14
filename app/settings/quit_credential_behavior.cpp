/*
 * Maps the two quit behaviours to and from their stored texts and reads the storage and cloud
 * choices from the user defaults. Both choices go through one reader that compares the stored text
 * with rawValue() and falls back to disconnect, so they differ only in their key.
 */
#include "app/settings/quit_credential_behavior.h"

#include "platform/defaults/user_defaults.h"

namespace tessarine {
namespace {

QuitCredentialBehavior storedQuitBehavior(const UserDefaults& defaults, const char* key) {
    // The comparison is exact: "logout" in lower case reads as disconnect, so credentials are not
    // deleted on a doubtful value.
    const std::optional<std::string> stored = defaults.stringValue(key);
    return stored && *stored == rawValue(QuitCredentialBehavior::logOut) ? QuitCredentialBehavior::logOut
                                                                         : QuitCredentialBehavior::disconnect;
}

}  // namespace

// These texts are what the reader compares with, so changing "logOut" would turn choices already
// stored into disconnect.
std::string_view rawValue(QuitCredentialBehavior behavior) noexcept {
    return behavior == QuitCredentialBehavior::logOut ? "logOut" : "disconnect";
}

std::optional<QuitCredentialBehavior> quitCredentialBehavior(std::string_view raw) noexcept {
    // A new enumerator must be added to this list, and given its own text in rawValue(), to be
    // found here.
    for (const auto behavior : {QuitCredentialBehavior::disconnect, QuitCredentialBehavior::logOut}) {
        if (raw == rawValue(behavior)) return behavior;
    }
    return std::nullopt;
}

std::string_view title(QuitCredentialBehavior behavior) noexcept {
    return behavior == QuitCredentialBehavior::logOut ? "Do not reopen storages and delete saved passwords"
                                                      : "Reopen storages with saved passwords at next launch";
}

QuitCredentialBehavior storageQuitCredentialBehavior(const UserDefaults& defaults) {
    return storedQuitBehavior(defaults, kStorageQuitCredentialBehaviorKey);
}

QuitCredentialBehavior storageQuitCredentialBehavior() {
    return storageQuitCredentialBehavior(UserDefaults::standard());
}

QuitCredentialBehavior cloudQuitCredentialBehavior(const UserDefaults& defaults) {
    return storedQuitBehavior(defaults, kCloudQuitCredentialBehaviorKey);
}

QuitCredentialBehavior cloudQuitCredentialBehavior() { return cloudQuitCredentialBehavior(UserDefaults::standard()); }

}  // namespace tessarine
